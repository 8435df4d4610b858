// Memory access checks by base register type, alignment, and the leak
// rule.
//
// Typed pointers (PTR_TO_BTF_ID) are walked through their BTF: in this
// image only the program's own types (allocated objects) can be reached,
// as no kernel BTF exists to type anything else.
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/skbuff.h>

#include "btf_priv.h"
#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr u32 FLOW_KEYS_SIZE = 56;
// Control-group program types, numbered in the ABI though this build
// loads none of them.
constexpr u32 PROG_TYPE_CGROUP_SKB = 8;
constexpr u32 PROG_TYPE_CGROUP_SOCKOPT = 25;
constexpr u64 MEM_ACCESS_UMAX = u64(1) << 29;

// Turns the size bits of an opcode into bytes. An unknown code gives a negative value, which
// check_mem_access returns as its own error.
int size_bytes(int size_code)
{
    switch (size_code) {
    case BPF_B:
        return 1;
    case BPF_H:
        return 2;
    case BPF_W:
        return 4;
    case BPF_DW:
        return 8;
    default:
        return -EINVAL;
    }
}

// Whatever is not a plain number counts as a pointer, even a register that was not written yet. A
// negative regno means that there is no value register, as with a stored immediate, and so nothing
// that could leak.
bool is_pointer_value(const bpf_verifier_env* env, int regno, const bpf_reg_state* regs)
{
    return !env->allow_ptr_leaks && regno >= 0 && regs[regno].type != SCALAR_VALUE;
}

// The leak rule: without allow_ptr_leaks no pointer is stored into memory
// the program or user space can read back.
int check_leak(bpf_verifier_env* env, bpf_access_type t, int value_regno, const char* what)
{
    // A read fills value_regno instead of storing it, so only writes are looked at.
    if (t == BPF_WRITE && is_pointer_value(env, value_regno, cur_regs(env))) {
        verbose(env, "R%d leaks addr into %s\n", value_regno, what);
        return -EACCES;
    }
    return 0;
}

// Alignment is judged on the tracked bits: the low bits of the whole offset must be known to be
// zero. An 8-byte access at constant offset -12 fails, since its low three bits are 100; a
// variable offset known to be a multiple of 8 passes with off 16. Single bytes are aligned
// anywhere.
int check_generic_ptr_alignment(bpf_verifier_env* env, const bpf_reg_state* reg, const char* pointer_desc, int off,
                                int size, bool strict)
{
    if (!strict || size == 1)
        return 0;
    tnum reg_off = tnum_add(reg->var_off, tnum_const(u64(s64(reg->off) + off)));
    if (!tnum_is_aligned(reg_off, u64(size))) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "misaligned %saccess off %s+%d+%d size %d\n", pointer_desc, tn_buf, reg->off, off, size);
        return -EACCES;
    }
    return 0;
}

// NET_IP_ALIGN is added because the packet data is taken to start that many bytes past an aligned
// address. With a value of 2, a 4-byte load at offset 14 is aligned, as 2 + 14 = 16, while one at
// offset 12 is not.
int check_pkt_ptr_alignment(bpf_verifier_env* env, const bpf_reg_state* reg, int off, int size, bool strict)
{
    if (!strict || size == 1)
        return 0;
    tnum reg_off = tnum_add(reg->var_off, tnum_const(u64(s64(NET_IP_ALIGN) + reg->off + off)));
    if (!tnum_is_aligned(reg_off, u64(size))) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "misaligned packet access off %d+%s+%d+%d size %d\n", NET_IP_ALIGN, tn_buf, reg->off, off,
                size);
        return -EACCES;
    }
    return 0;
}

// A load narrower than 8 bytes keeps only the low bytes of the tracked
// number; the bounds follow from the truncated unsigned range.
void coerce_reg_to_size(bpf_reg_state* reg, int size)
{
    // size must be below 8: at 8 the mask would need a shift by 64, which C++ leaves undefined.
    // check_mem_access calls this only for sizes under BPF_REG_SIZE.
    reg->var_off = tnum_cast(reg->var_off, u8(size));
    u64 mask = (u64(1) << (size * 8)) - 1;
    // If both bounds agree in the bits that are cut off, the range keeps its order: 0x1203 to
    // 0x1207 cut to one byte becomes 3 to 7. If they differ, as in 0x12f0 to 0x1305, the low byte
    // wraps inside the range and only 0 to 0xff is certain.
    if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
        reg->umin_value &= mask;
        reg->umax_value &= mask;
    } else {
        reg->umin_value = 0;
        reg->umax_value = mask;
    }
    // After masking, the range lies below 2^32 for the sizes allowed here, so it is not negative
    // as a signed number and the signed bounds can be copied from the unsigned ones.
    reg->smin_value = s64(reg->umin_value);
    reg->smax_value = s64(reg->umax_value);
    // A 4-byte load keeps the low 32 bits whole, so their bounds still hold. With 1 or 2 bytes
    // they were cut as well and have to be derived again from the 64-bit bounds.
    if (size < 4)
        __reg_combine_64_into_32(reg);
    reg_bounds_sync(reg);
}

// The program type decides through is_valid_access whether the field may be touched and what a
// load from it yields. reg_type goes in as the caller's default and comes back as the type of the
// loaded value; btf and btf_id are written only when that is a typed pointer.
int check_ctx_access(bpf_verifier_env* env, int insn_idx, int off, int size, bpf_access_type t, u32* reg_type,
                     struct btf** btf, u32* btf_id, bool is_ldsx)
{
    bpf_insn_access_aux info{};
    info.reg_type = *reg_type;
    info.is_ldsx = is_ldsx;
    info.log = &env->log;
    if (env->ops->is_valid_access && env->ops->is_valid_access(off, size, t, env->prog, &info)) {
        if (base_type(info.reg_type) == PTR_TO_BTF_ID) {
            *btf = info.btf;
            *btf_id = info.btf_id;
        } else {
            env->insn_aux_data[insn_idx].ctx_field_size = info.ctx_field_size;
        }
        *reg_type = info.reg_type;
        // Holds the end of the furthest access and only grows: a 4-byte access at 16 raises it to
        // 20, and a later one at 8 leaves it there.
        if (env->prog->aux->max_ctx_offset < u32(off + size))
            env->prog->aux->max_ctx_offset = u32(off + size);
        return 0;
    }
    verbose(env, "invalid bpf_context access off=%d size=%d\n", off, size);
    verbose_linfo(env, u32(insn_idx), "; ");
    return -EACCES;
}

int check_flow_keys_access(bpf_verifier_env* env, int off, int size)
{
    // The sum is formed in 64 bits so that a large off cannot wrap below the limit. Ending exactly
    // on the limit is allowed: off 48 with size 8 passes, off 52 with size 8 ends at 60 and fails.
    if (size < 0 || off < 0 || u64(off) + u64(size) > FLOW_KEYS_SIZE) {
        verbose(env, "invalid access to flow keys off=%d size=%d\n", off, size);
        return -EACCES;
    }
    return 0;
}

int check_sock_access(bpf_verifier_env* env, int insn_idx, u32 regno, int off, int size, bpf_access_type t)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    if (reg->smin_value < 0) {
        verbose(env, "R%u min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
        return -EACCES;
    }
    bpf_insn_access_aux info{};
    bool valid = false;
    // The full type is compared, flags included, so a socket pointer that still carries
    // PTR_MAYBE_NULL matches no case, leaves valid false and is refused below.
    switch (reg->type) {
    case PTR_TO_SOCK_COMMON:
        valid = bpf_sock_common_is_valid_access(off, size, t, &info);
        break;
    case PTR_TO_SOCKET:
        valid = bpf_sock_is_valid_access(off, size, t, &info);
        break;
    case PTR_TO_TCP_SOCK:
        valid = bpf_tcp_sock_is_valid_access(off, size, t, &info);
        break;
    case PTR_TO_XDP_SOCK:
        valid = bpf_xdp_sock_is_valid_access(off, size, t, &info);
        break;
    default:
        break;
    }
    if (valid) {
        env->insn_aux_data[insn_idx].ctx_field_size = info.ctx_field_size;
        return 0;
    }
    verbose(env, "R%u invalid %s access off=%d size=%d\n", regno, reg_type_str(env, reg->type), off, size);
    return -EACCES;
}

// No upper limit is tested here. Instead the end of the furthest access is recorded through
// max_access: off 24 with size 8 raises it to 32. That is why the offset must be constant, as a
// variable one would have no single end to record.
int check_buffer_access(bpf_verifier_env* env, const bpf_reg_state* reg, u32 regno, int off, int size,
                        const char* buf_info, u32* max_access)
{
    if (off < 0) {
        verbose(env, "R%u invalid %s buffer access: off=%d, size=%d\n", regno, buf_info, off, size);
        return -EACCES;
    }
    if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "R%u invalid variable buffer offset: off=%d, var_off=%s\n", regno, off, tn_buf);
        return -EACCES;
    }
    if (*max_access < u32(off + size))
        *max_access = u32(off + size);
    return 0;
}

// Flags are stripped first, so nullable and trusted variants count too. save_aux_ptr_type uses
// this to find the types that may not be mixed with others at one instruction.
bool is_ptr_to_obj_type(u32 type)
{
    switch (base_type(type)) {
    case PTR_TO_CTX:
    case PTR_TO_SOCKET:
    case PTR_TO_SOCK_COMMON:
    case PTR_TO_TCP_SOCK:
    case PTR_TO_XDP_SOCK:
    case PTR_TO_BTF_ID:
        return true;
    default:
        return false;
    }
}

// The bytes of a frozen read-only map value are the loaded constant.
int bpf_map_direct_read(bpf_map* map, int off, int size, u64* val, bool is_ldsx)
{
    u64 addr;
    int err = map->ops->map_direct_value_addr(map, &addr, u32(off));
    if (err)
        return err;
    const void* ptr = reinterpret_cast<const void*>(uintptr_t(addr) + u32(off));
    // is_ldsx decides how a narrow value is widened: the byte 0xff becomes a number with all 64
    // bits set when signed, and 255 when not. An 8-byte value fills the register, so the flag
    // makes no difference there.
    switch (size) {
    case 1:
        *val = is_ldsx ? u64(s64(*static_cast<const s8*>(ptr))) : u64(*static_cast<const u8*>(ptr));
        break;
    case 2:
        *val = is_ldsx ? u64(s64(*static_cast<const s16*>(ptr))) : u64(*static_cast<const u16*>(ptr));
        break;
    case 4:
        *val = is_ldsx ? u64(s64(*static_cast<const s32*>(ptr))) : u64(*static_cast<const u32*>(ptr));
        break;
    case 8:
        *val = *static_cast<const u64*>(ptr);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// The kernel types whose objects are freed only after an RCU grace
// period, sorted: ids of the kernel's BTF, of which this image has none,
// so the list is empty and every loaded kptr is untrusted.
bool kptr_type_is_rcu_protected(u32 btf_id)
{
    // The binary search works on the half-open range from lo to hi and depends on the list being
    // sorted. With a count of 0 the loop does not run, so the null table is not read.
    static const u32* const rcu_protected = nullptr;
    constexpr u32 rcu_protected_cnt = 0;
    u32 lo = 0, hi = rcu_protected_cnt;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (rcu_protected[mid] == btf_id)
            return true;
        if (rcu_protected[mid] < btf_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// An id or a name that cannot be resolved becomes an empty string, so the callers can print the
// result with %s without a check.
const char* kptr_type_name(const struct btf* b, u32 id)
{
    const btf_type* t = b ? btf_type_by_id(b, id) : nullptr;
    const char* name = t ? btf_name_by_offset(b, t->name_off) : nullptr;
    return name ? name : "";
}

}  // namespace

// A pointer stored into a kptr field must be of the field's type.
int map_kptr_match_type(bpf_verifier_env* env, const btf_field* field, bpf_reg_state* reg, u32 regno)
{
    const char* targ_name = kptr_type_name(field->kptr.btf, field->kptr.btf_id);
    // perm_flags lists the flags the stored pointer may carry; one flag outside it refuses the
    // store. A kernel pointer marked PTR_UNTRUSTED therefore fits an unreferenced field but not a
    // referenced one.
    u32 perm_flags;
    if (reg->btf && btf_is_kernel(reg->btf)) {
        perm_flags = PTR_MAYBE_NULL | PTR_TRUSTED | MEM_RCU;
        if (field->type == BPF_KPTR_UNREF)
            perm_flags |= PTR_UNTRUSTED;
    } else {
        perm_flags = PTR_MAYBE_NULL | MEM_ALLOC;
    }
    if (base_type(reg->type) != PTR_TO_BTF_ID || (type_flag(reg->type) & ~perm_flags))
        goto bad_type;
    // A fixed offset is accepted, because the pointer may point at a struct embedded in a larger
    // one; the type match below is given reg->off to account for it. A variable offset would leave
    // the pointee's type open.
    if (__check_ptr_off_reg(env, reg, int(regno), true))
        return -EACCES;
    if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, reg->off, field->kptr.btf, field->kptr.btf_id,
                              field->type == BPF_KPTR_REF))
        goto bad_type;
    return 0;
bad_type:
    verbose(env, "invalid kptr access, R%u type=%s%s ", regno, reg_type_str(env, reg->type),
            base_type(reg->type) == PTR_TO_BTF_ID ? kptr_type_name(reg->btf, reg->btf_id) : "");
    verbose(env, "expected=%s%s", reg_type_str(env, PTR_TO_BTF_ID), targ_name);
    if (field->type == BPF_KPTR_UNREF)
        verbose(env, " or %s%s\n", reg_type_str(env, PTR_TO_BTF_ID | PTR_UNTRUSTED), targ_name);
    else
        verbose(env, "\n");
    return -EINVAL;
}

namespace {

// A load or store of exactly a kptr field of a map value.
int check_map_kptr_access(bpf_verifier_env* env, u32 regno, int value_regno, int insn_idx, const btf_field* field)
{
    // check_map_access has already established that the access has a constant offset, starts at
    // the field and is 8 bytes wide. What remains is the instruction's mode and class and the
    // value itself.
    const bpf_insn* insn = &env->prog->insnsi[insn_idx];
    int cls = BPF_CLASS(insn->code);
    if (BPF_MODE(insn->code) != BPF_MEM) {
        verbose(env, "kptr in map can only be accessed using BPF_MEM instruction mode\n");
        return -EACCES;
    }
    // A plain store would overwrite the reference held by the field without releasing it, so a
    // field of this kind can only be loaded here.
    if (cls != BPF_LDX && field->type == BPF_KPTR_REF) {
        verbose(env, "store to referenced kptr disallowed\n");
        return -EACCES;
    }
    if (cls == BPF_LDX) {
        // The loaded pointer is of the field's type and may be null; it is
        // an RCU pointer only for the kernel types listed as RCU-protected.
        if (value_regno < 0)
            return 0;
        bpf_reg_state* regs = cur_regs(env);
        u32 flags = PTR_MAYBE_NULL;
        if (field->type == BPF_KPTR_REF && kptr_type_is_rcu_protected(field->kptr.btf_id) && in_rcu_cs(env))
            flags |= MEM_RCU;
        else
            flags |= PTR_UNTRUSTED;
        // The register is reset before its new identity is filled in, so nothing of its old
        // contents stays behind. The fresh id links copies of this pointer, so that a null check
        // on one of them counts for the others.
        mark_reg_known_zero(env, regs, u32(value_regno));
        regs[value_regno].type = PTR_TO_BTF_ID | flags;
        regs[value_regno].btf = field->kptr.btf;
        regs[value_regno].btf_id = field->kptr.btf_id;
        regs[value_regno].id = ++env->id_gen;
        regs[value_regno].subreg_def = DEF_NOT_SUBREG;
        return 0;
    }
    if (cls == BPF_STX) {
        bpf_reg_state* val = &cur_regs(env)[value_regno];
        // A known zero empties the field and needs no type. A scalar that is not known to be zero
        // goes on to the type match and fails there, since it is not a typed pointer.
        if (val->type == SCALAR_VALUE && tnum_equals_const(val->var_off, 0))
            return 0;
        return map_kptr_match_type(env, field, val, u32(value_regno));
    }
    if (cls == BPF_ST) {
        // Null is the only immediate that makes sense as a pointer here.
        if (insn->imm) {
            verbose(env, "BPF_ST imm must be 0 when storing to kptr at off=%u\n", field->offset);
            return -EACCES;
        }
        return 0;
    }
    verbose(env, "kptr in map can only be accessed using BPF_LDX/BPF_STX/BPF_ST\n");
    return -EACCES;
}

}  // namespace

// A program that cannot sleep counts as being inside a read-side section from start to end. A
// sleepable one counts only while it holds the RCU lock or another tracked lock.
bool in_rcu_cs(bpf_verifier_env* env)
{
    return env->cur_state->active_rcu_lock || env->cur_state->active_lock_ptr || !env->prog->aux->sleepable;
}

// A pointer whose pointee the program may trust to be valid.
namespace {

// A register that holds a reference is trusted whatever its flags. Otherwise at least one of the
// three flags must be set and none besides them: PTR_TRUSTED passes, PTR_TRUSTED with
// PTR_MAYBE_NULL does not, and neither does a pointer without flags.
bool is_trusted_reg(const bpf_reg_state* reg)
{
    if (reg->ref_obj_id)
        return true;
    constexpr u32 safe = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
    u32 flags = type_flag(reg->type);
    return (flags & safe) && !(flags & ~safe);
}

const char* btf_struct_name(const bpf_reg_state* reg)
{
    const btf_type* t = btf_type_by_id(reg->btf, reg->btf_id);
    return t ? __btf_name_by_offset(reg->btf, t->name_off) : "(anon)";
}

// The flags a pointer read from an object loses unless the walk says it
// stays trusted.
constexpr u32 WALK_DROPPED_FLAGS = MEM_ALLOC | PTR_TRUSTED | MEM_RCU | NON_OWN_REF;

// The register a read through a struct walk fills: an unknown scalar, or a
// typed pointer of the walk's type and flags (a fresh id when it may be
// null).
void mark_btf_walk_result(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int kind, btf* b, u32 btf_id,
                          u32 flag)
{
    if (kind == SCALAR_VALUE) {
        mark_reg_unknown(env, regs, regno);
        return;
    }
    // Any kind other than SCALAR_VALUE is taken to be a typed pointer, so error codes must be
    // sorted out by the caller beforehand.
    mark_reg_known_zero(env, regs, regno);
    regs[regno].type = PTR_TO_BTF_ID | flag;
    regs[regno].btf = b;
    regs[regno].btf_id = btf_id;
    if (flag & PTR_MAYBE_NULL)
        regs[regno].id = ++env->id_gen;
    // A pointer takes up all 64 bits, so the register must not be tracked as the result of a
    // 32-bit definition.
    regs[regno].subreg_def = DEF_NOT_SUBREG;
}

}  // namespace

// A load or store through a typed pointer: the BTF struct walk says what
// is at the offset.
int check_ptr_to_btf_access(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int off, int size,
                            bpf_access_type atype, int value_regno)
{
    // The work falls into three steps: refuse the offsets and memory kinds that the walk is not
    // meant for, let the walk find what lies at off, and decide how much of this pointer's trust
    // the loaded one inherits.
    bpf_reg_state* reg = &regs[regno];
    const char* tname = btf_struct_name(reg);
    if (!env->allow_ptr_leaks) {
        verbose(env, "'struct %s' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n", tname);
        return -EPERM;
    }
    if (off < 0) {
        verbose(env, "R%u is ptr_%s invalid negative access: off=%d\n", regno, tname, off);
        return -EACCES;
    }
    if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "R%u is ptr_%s invalid variable offset: off=%d, var_off=%s\n", regno, tname, off, tn_buf);
        return -EACCES;
    }
    if (reg->type & MEM_USER) {
        verbose(env, "R%u is ptr_%s access user memory: off=%d\n", regno, tname, off);
        return -EACCES;
    }
    if (reg->type & MEM_PERCPU) {
        verbose(env, "R%u is ptr_%s access percpu memory: off=%d\n", regno, tname, off);
        return -EACCES;
    }

    int ret;
    u32 btf_id = 0;
    u32 flag = 0;
    const char* field_name = nullptr;
    // The program type's own hook judges only writes to objects the program did not allocate.
    // Reads, and accesses to allocated objects, go through the generic walk; a write to any other
    // object without a hook is refused there.
    if (env->ops && env->ops->btf_struct_access && !(type_flag(reg->type) & MEM_ALLOC) && atype == BPF_WRITE) {
        if (!btf_is_kernel(reg->btf)) {
            verbose(env, "verifier internal error: reg->btf must be kernel btf\n");
            return -EFAULT;
        }
        ret = env->ops->btf_struct_access(&env->log, reg, off, size);
    } else {
        if (atype != BPF_READ && !(type_flag(reg->type) & MEM_ALLOC)) {
            verbose(env, "only read is supported\n");
            return -EACCES;
        }
        // An allocated object is either owned, and then has a ref_obj_id, or borrowed and marked
        // NON_OWN_REF. Neither being true means that the verifier's own state is inconsistent,
        // hence -EFAULT and not -EACCES.
        if ((type_flag(reg->type) & MEM_ALLOC) && !(type_flag(reg->type) & NON_OWN_REF) && !reg->ref_obj_id) {
            verbose(env, "verifier internal error: ref_obj_id for allocated object must be non-zero\n");
            return -EFAULT;
        }
        ret = btf_struct_access(&env->log, reg, off, size, atype, &btf_id, &flag, &field_name);
    }
    if (ret < 0)
        return ret;

    if (ret == PTR_TO_BTF_ID) {
        // Distrust is inherited and replaces the flags found by the walk, so following more fields
        // of an untrusted pointer cannot win trust back.
        if (type_flag(reg->type) & PTR_UNTRUSTED) {
            flag = PTR_UNTRUSTED;
        } else if (is_trusted_reg(reg) || (type_flag(reg->type) & MEM_RCU)) {
            // The lists are tried from the strongest promise to the weakest. The two
            // __safe_trusted lists count anywhere. Outside an RCU section nothing else does, and
            // the result is untrusted. Inside one, __safe_rcu gives an RCU pointer, while a field
            // that the walk flagged MEM_RCU, or one on the __safe_rcu_or_null list, gives an RCU
            // pointer that needs a null check first.
            if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted")) {
                flag |= PTR_TRUSTED;
            } else if (btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_trusted_or_null")) {
                flag |= PTR_TRUSTED | PTR_MAYBE_NULL;
            } else if (!in_rcu_cs(env)) {
                flag = PTR_UNTRUSTED;
            } else {
                bool rcu = btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu");
                bool rcu_or_null =
                    !rcu && btf_nested_type_is_trusted(&env->log, reg, field_name, btf_id, "__safe_rcu_or_null");
                if (rcu) {
                    flag |= MEM_RCU;
                } else if (rcu_or_null || (flag & MEM_RCU)) {
                    flag |= MEM_RCU | PTR_MAYBE_NULL;
                    // Only the list entry lifts PTR_UNTRUSTED; with MEM_RCU from the walk alone,
                    // that flag stays as the walk set it.
                    if (rcu_or_null)
                        flag &= ~PTR_UNTRUSTED;
                } else if (!(flag & (MEM_PERCPU | MEM_USER))) {
                    flag &= ~WALK_DROPPED_FLAGS;
                }
            }
        } else {
            // The parent is a plain pointer here, neither trusted nor marked untrusted, and the
            // result becomes no better. MEM_USER and MEM_PERCPU are not among the dropped flags,
            // so a later access through the loaded pointer still meets the refusals at the top of
            // this function.
            flag &= ~WALK_DROPPED_FLAGS;
        }
    }

    // The base and the destination may be the same register, as in r1 = *(r1 + 8). reg->btf is
    // read as an argument before the callee overwrites the register, and a change here has to keep
    // that order.
    if (atype == BPF_READ && value_regno >= 0)
        mark_btf_walk_result(env, regs, u32(value_regno), ret, reg->btf, btf_id, flag);
    return 0;
}

// A load through a map pointer: a read of the map's kernel struct, which
// the map's operations name, walked as through a typed pointer.
int check_ptr_to_map_access(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int off, int size,
                            bpf_access_type atype, int value_regno)
{
    bpf_reg_state* reg = &regs[regno];
    btf* kbtf = bpf_get_btf_kestrum();
    if (IS_ERR_OR_NULL(kbtf)) {
        verbose(env, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF\n");
        return -ENOTSUPP;
    }
    const bpf_map* map = reg->map_ptr;
    // A null map_btf_id and an id of 0 are treated alike: this map type has no described struct,
    // and the access is not supported.
    const btf_type* t = map->ops->map_btf_id && *map->ops->map_btf_id ? btf_type_by_id(kbtf, *map->ops->map_btf_id)
                                                                       : nullptr;
    if (!t) {
        verbose(env, "map_ptr access not supported for map type %d\n", map->map_type);
        return -ENOTSUPP;
    }
    const char* tname = btf_name_by_offset(kbtf, t->name_off);
    if (!env->allow_ptr_leaks) {
        verbose(env, "'struct %s' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n", tname);
        return -EPERM;
    }
    if (off < 0) {
        verbose(env, "R%u is %s invalid negative access: off=%d\n", regno, tname, off);
        return -EACCES;
    }
    if (atype != BPF_READ) {
        verbose(env, "only read from %s is supported\n", tname);
        return -EACCES;
    }
    // The walk sees a typed pointer to the struct.
    bpf_reg_state map_reg{};
    // The temporary register carries no flags and no reference, and it starts at offset 0. The
    // whole offset travels in off, to which check_mem_access has already added reg->off.
    map_reg.type = PTR_TO_BTF_ID;
    map_reg.btf = kbtf;
    map_reg.btf_id = *map->ops->map_btf_id;
    map_reg.var_off = tnum_const(0);
    u32 btf_id = 0, flag = 0;
    const char* field_name = nullptr;
    int ret = btf_struct_access(&env->log, &map_reg, off, size, atype, &btf_id, &flag, &field_name);
    if (ret < 0)
        return ret;
    if (value_regno >= 0)
        mark_btf_walk_result(env, regs, u32(value_regno), ret, kbtf, btf_id, flag & ~WALK_DROPPED_FLAGS);
    return 0;
}

int check_ptr_alignment(bpf_verifier_env* env, const bpf_reg_state* reg, int off, int size, bool strict_alignment_once)
{
    // Strictness can come from the whole program or from this one access, and either is enough.
    bool strict = env->strict_alignment || strict_alignment_once;
    const char* desc = "";
    switch (reg->type) {
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
        // The metadata area lies directly in front of the packet data, so it shares the
        // NET_IP_ALIGN shift.
        return check_pkt_ptr_alignment(env, reg, off, size, strict);
    case PTR_TO_FLOW_KEYS:
        desc = "flow keys ";
        break;
    case PTR_TO_MAP_KEY:
        desc = "key ";
        break;
    case PTR_TO_MAP_VALUE:
        desc = "value ";
        break;
    case PTR_TO_CTX:
        desc = "context ";
        break;
    case PTR_TO_STACK:
        desc = "stack ";
        // Stack contents are tracked in 8-byte slots, and a misaligned access could straddle two
        // of them. The stack is therefore strict even when the other regions are not.
        strict = true;
        break;
    case PTR_TO_SOCKET:
        desc = "sock ";
        break;
    case PTR_TO_SOCK_COMMON:
        desc = "sock_common ";
        break;
    case PTR_TO_TCP_SOCK:
        desc = "tcp_sock ";
        break;
    case PTR_TO_XDP_SOCK:
        desc = "xdp_sock ";
        break;
    default:
        break;
    }
    return check_generic_ptr_alignment(env, reg, desc, off, size, strict);
}

// The bytes from off up to off + size must lie within mem_size. For mem_size 48, off 44 with size
// 4 ends on 48 and passes, while size 8 ends at 52 and fails. The register is used only to word
// the message, so off must already include whatever part of the register's range is to be tested.
int __check_mem_access(bpf_verifier_env* env, int regno, int off, int size, u32 mem_size, bool zero_size_allowed)
{
    bool size_ok = size > 0 || (size == 0 && zero_size_allowed);
    if (off >= 0 && size_ok && u64(off) + u64(size) <= mem_size)
        return 0;
    const bpf_reg_state* reg = &cur_regs(env)[regno];
    switch (base_type(reg->type)) {
    case PTR_TO_MAP_KEY:
        verbose(env, "invalid access to map key, key_size=%d off=%d size=%d\n", mem_size, off, size);
        break;
    case PTR_TO_MAP_VALUE:
        verbose(env, "invalid access to map value, value_size=%d off=%d size=%d\n", mem_size, off, size);
        break;
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
    case PTR_TO_PACKET_END:
        verbose(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off, size, regno, reg->id,
                off, mem_size);
        break;
    default:
        verbose(env, "invalid access to memory, mem_size=%u off=%d size=%d\n", mem_size, off, size);
        break;
    }
    return -EACCES;
}

int check_mem_region_access(bpf_verifier_env* env, u32 regno, int off, int size, u32 mem_size,
                            bool zero_size_allowed)
{
    // A variable offset is covered by testing its two extremes: if the access fits at both, it
    // fits in between. For a range of 0 to 40 with off 4, size 4 and mem_size 48, the starts
    // tested are 4 and 44, and the second ends exactly on 48.
    bpf_reg_state* reg = &cur_regs(env)[regno];
    // A negative minimum gets past this step only if off lifts it to zero or above and the sum
    // fits in 32 bits: -4 with off 8 gives 4, with off 0 it is refused. The smallest s64 is tested
    // first, before anything is added to it.
    if (reg->smin_value < 0 &&
        (reg->smin_value == s64(u64(1) << 63) || s64(off) + reg->smin_value != s64(s32(off + reg->smin_value)) ||
         reg->smin_value + off < 0)) {
        verbose(env, "R%u min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
        return -EACCES;
    }
    int err = __check_mem_access(env, int(regno), int(reg->smin_value + off), size, mem_size, zero_size_allowed);
    if (err) {
        verbose(env, "R%u min value is outside of the allowed memory range\n", regno);
        return err;
    }
    // This must come before the second sum. An unbounded register has a umax_value of 2^64 - 1,
    // and adding an off of 1 would wrap to 0, which would then look like a valid start.
    if (reg->umax_value >= MEM_ACCESS_UMAX) {
        verbose(env, "R%u unbounded memory access, make sure to bounds check any such access\n", regno);
        return -EACCES;
    }
    err = __check_mem_access(env, int(regno), int(reg->umax_value + u64(s64(off))), size, mem_size,
                             zero_size_allowed);
    if (err) {
        verbose(env, "R%u max value is outside of the allowed memory range\n", regno);
        return err;
    }
    return 0;
}

// reg->range is the number of bytes behind the pointer that a comparison with the packet end has
// proved. The variable part already belonged to the pointer at that time, so only the fixed off
// and size are measured against it.
int check_packet_access(bpf_verifier_env* env, u32 regno, int off, int size, bool zero_size_allowed)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    if (reg->smin_value < 0) {
        verbose(env, "R%u min value is negative, either use unsigned index or do a if (index >=0) check.\n", regno);
        return -EACCES;
    }
    // A negative range is not a length and must not reach the cast to u32, where -1 would turn
    // into almost 4 GiB of accessible packet.
    int err = reg->range < 0 ? -EINVAL : __check_mem_access(env, int(regno), off, size, u32(reg->range), zero_size_allowed);
    if (err) {
        verbose(env, "R%u offset is outside of the packet\n", regno);
        return err;
    }
    // The last byte that can be touched, with the variable part at its largest: off 14, umax_value
    // 40 and size 4 give 57. The recorded maximum only grows.
    u64 end = u64(s64(off)) + reg->umax_value + u64(size) - 1;
    if (env->prog->aux->max_pkt_offset < end)
        env->prog->aux->max_pkt_offset = u32(end);
    return 0;
}

// Both flags bind the program, not user space. A map that is read-only here can still change from
// outside, which is why the constant load in check_mem_access also asks for a frozen map.
int check_map_access_type(bpf_verifier_env* env, u32 regno, int off, int size, bpf_access_type type)
{
    bpf_map* map = cur_regs(env)[regno].map_ptr;
    u32 cap = map->map_flags;
    if (type == BPF_WRITE && (cap & BPF_F_RDONLY_PROG)) {
        verbose(env, "write into map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
        return -EACCES;
    }
    if (type == BPF_READ && (cap & BPF_F_WRONLY_PROG)) {
        verbose(env, "read from map forbidden, value_size=%d off=%d size=%d\n", map->value_size, off, size);
        return -EACCES;
    }
    return 0;
}

int check_map_access(bpf_verifier_env* env, u32 regno, int off, int size, bool zero_size_allowed,
                     bpf_access_src src)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_map* map = reg->map_ptr;
    // The range is tested first, so the sums for lo and hi below work on offsets known to lie
    // inside the value.
    int err = check_mem_region_access(env, regno, off, size, map->value_size, zero_size_allowed);
    if (err)
        return err;
    const btf_record* rec = map->record;
    if (btf_record_empty(rec))
        return 0;
    // lo and hi enclose the bytes that could be touched over all values of the offset, hi
    // excluded. A field at 8 with size 8 is clear of an access from 0 to 8, because 8 < 8 is
    // false, but not of one from 4 to 12.
    s64 lo = reg->smin_value + off;
    u64 hi = reg->umax_value + u64(s64(off)) + u64(size);
    for (u32 i = 0; i < rec->cnt; i++) {
        const btf_field* field = &rec->fields[i];
        u32 p = field->offset;
        if (!(s64(p + field->size) > lo && u64(p) < hi))
            continue;
        // A kptr is the one kind of special field that loads and stores may reach, and only as a
        // whole and at a known offset; a partial access could read or overwrite half a pointer.
        // Overlap with another kind refuses the access outright.
        if (field->type & BPF_KPTR) {
            if (src != ACCESS_DIRECT) {
                verbose(env, "kptr cannot be accessed indirectly by helper\n");
                return -EACCES;
            }
            if (!tnum_is_const(reg->var_off)) {
                verbose(env, "kptr access cannot have variable offset\n");
                return -EACCES;
            }
            if (u64(p) != reg->var_off.value + u64(s64(off))) {
                verbose(env, "kptr access misaligned expected=%u off=%llu\n", p,
                        static_cast<unsigned long long>(reg->var_off.value + u64(s64(off))));
                return -EACCES;
            }
            if (size != BPF_REG_SIZE) {
                verbose(env, "kptr access size must be BPF_DW\n");
                return -EACCES;
            }
        } else {
            verbose(env, "%s cannot be accessed directly by load/store\n", field_kind_name(field->type));
            return -EACCES;
        }
    }
    return 0;
}

bool may_access_direct_pkt_data(bpf_verifier_env* env, const bpf_call_arg_meta* meta, bpf_access_type t)
{
    u32 type = env->prog->type;
    // An extension program follows the rules of the program type it extends. While that type is
    // not recorded, access is denied.
    if (type == BPF_PROG_TYPE_EXT) {
        if (!env->prog->aux->saved_dst_prog_type)
            return false;
        type = env->prog->aux->saved_dst_prog_type;
    }
    switch (type) {
    case BPF_PROG_TYPE_LWT_IN:
    case BPF_PROG_TYPE_LWT_OUT:
    case BPF_PROG_TYPE_LWT_SEG6LOCAL:
    case BPF_PROG_TYPE_SK_REUSEPORT:
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
    case PROG_TYPE_CGROUP_SKB:
        // The types above may read packet data but not write it; their reads follow the rules of
        // the next group.
        if (t == BPF_WRITE)
            return false;
        [[fallthrough]];
    case BPF_PROG_TYPE_SCHED_CLS:
    case BPF_PROG_TYPE_SCHED_ACT:
    case BPF_PROG_TYPE_XDP:
    case BPF_PROG_TYPE_LWT_XMIT:
    case BPF_PROG_TYPE_SK_SKB:
    case BPF_PROG_TYPE_SK_MSG:
        // With meta the access is made by a helper, and the helper's own pkt_access decides.
        // Without it the access is direct, and seen_direct_write is set without looking at t;
        // check_mem_access asks only about writes, so a direct read does not set it.
        if (meta)
            return meta->pkt_access;
        env->seen_direct_write = true;
        return true;
    case PROG_TYPE_CGROUP_SOCKOPT:
        if (t == BPF_WRITE)
            env->seen_direct_write = true;
        return true;
    default:
        return false;
    }
}

// Each load or store passes through alignment, then the rules for the base register's type, and
// finally the narrowing of a loaded number. value_regno is the register stored or filled, negative
// if there is none. A branch that loads must leave that register describing the new value, since
// later checks build on it.
int check_mem_access(bpf_verifier_env* env, int insn_idx, u32 regno, int off, int bpf_size, bpf_access_type t,
                     int value_regno, bool strict_alignment_once, bool is_ldsx)
{
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* reg = &regs[regno];
    int size = size_bytes(bpf_size);
    if (size < 0)
        return size;

    int err = check_ptr_alignment(env, reg, off, size, strict_alignment_once);
    if (err)
        return err;
    // Added only after the alignment check, which adds reg->off itself; doing this earlier would
    // count it twice. The branches below expect the combined offset.
    off += reg->off;

    if (reg->type == PTR_TO_MAP_KEY) {
        if (t == BPF_WRITE) {
            verbose(env, "write to change key R%d not allowed\n", regno);
            return -EACCES;
        }
        err = check_mem_region_access(env, regno, off, size, reg->map_ptr->key_size, false);
        if (err)
            return err;
        if (value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (reg->type == PTR_TO_MAP_VALUE) {
        err = check_leak(env, t, value_regno, "map");
        if (!err)
            err = check_map_access_type(env, regno, off, size, t);
        if (!err)
            err = check_map_access(env, regno, off, size, false, ACCESS_DIRECT);
        if (err)
            return err;
        bpf_map* map = reg->map_ptr;
        const btf_field* kptr_field = nullptr;
        // check_map_access has refused accesses that overlap a kptr at a variable offset, so
        // looking only at constant offsets misses none. check_map_kptr_access sets up the loaded
        // register on its own, hence the early return.
        if (tnum_is_const(reg->var_off) && !btf_record_empty(map->record))
            kptr_field = btf_record_find(map->record, u32(s64(off) + s64(reg->var_off.value)), BPF_KPTR);
        if (kptr_field)
            return check_map_kptr_access(env, regno, value_regno, insn_idx, kptr_field);
        if (t == BPF_READ && value_regno >= 0) {
            // The value counts as a constant only if nothing can change it any more: the program
            // may not write, the map is frozen for user space, and no write begun earlier is still
            // running. The verifier then knows the exact number and can decide branches on it.
            if (tnum_is_const(reg->var_off) && (map->map_flags & BPF_F_RDONLY_PROG) && map->frozen &&
                !bpf_map_write_active(map) && map->ops->map_direct_value_addr) {
                int map_off = off + int(reg->var_off.value);
                u64 val = 0;
                err = bpf_map_direct_read(map, map_off, size, &val, is_ldsx);
                if (err)
                    return err;
                regs[value_regno].type = SCALAR_VALUE;
                __mark_reg_known(&regs[value_regno], val);
            } else {
                mark_reg_unknown(env, regs, u32(value_regno));
            }
        }
    } else if (base_type(reg->type) == PTR_TO_MEM) {
        bool rdonly = reg->type & MEM_RDONLY;
        // This branch matches by base type, so it has to refuse nullable pointers itself. Where
        // the full type is compared, a nullable pointer matches nothing and ends in the last
        // branch.
        if (type_flag(reg->type) & PTR_MAYBE_NULL) {
            verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        if (t == BPF_WRITE && rdonly) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        err = check_leak(env, t, value_regno, "mem");
        if (!err)
            err = check_mem_region_access(env, regno, off, size, reg->mem_size, false);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (reg->type == PTR_TO_CTX) {
        u32 reg_type = SCALAR_VALUE;
        struct btf* btf = nullptr;
        u32 btf_id = 0;
        // The context register itself must be unmodified: the field's offset has to stand in the
        // instruction, so even a fixed amount added to the register is refused.
        err = check_leak(env, t, value_regno, "ctx");
        if (!err)
            err = __check_ptr_off_reg(env, reg, int(regno), false);
        if (!err)
            err = check_ctx_access(env, insn_idx, off, size, t, &reg_type, &btf, &btf_id, is_ldsx);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0) {
            if (base_type(reg_type) == SCALAR_VALUE) {
                mark_reg_unknown(env, regs, u32(value_regno));
            } else {
                // A pointer loaded from the context starts at offset 0. It is a full 64-bit
                // pointer even if the field in the context is narrower, so it must not be tracked
                // as a 32-bit result.
                mark_reg_known_zero(env, regs, u32(value_regno));
                if (type_flag(reg_type) & PTR_MAYBE_NULL)
                    regs[value_regno].id = ++env->id_gen;
                regs[value_regno].subreg_def = DEF_NOT_SUBREG;
                if (base_type(reg_type) == PTR_TO_BTF_ID) {
                    regs[value_regno].btf = btf;
                    regs[value_regno].btf_id = btf_id;
                }
            }
            regs[value_regno].type = reg_type;
        }
    } else if (reg->type == PTR_TO_STACK) {
        // Unlike the map and packet branches, this one does not call check_leak. Spilling a
        // pointer to the stack is ordinary, and check_stack_write is given value_regno to deal
        // with what is stored.
        err = check_stack_access_within_bounds(env, int(regno), off, size, ACCESS_DIRECT, t);
        if (err)
            return err;
        if (t == BPF_READ)
            err = check_stack_read(env, int(regno), off, size, value_regno);
        else
            err = check_stack_write(env, int(regno), off, size, value_regno, insn_idx);
        if (err)
            return err;
    } else if (base_type(reg->type) == PTR_TO_PACKET || base_type(reg->type) == PTR_TO_PACKET_META) {
        if (t == BPF_WRITE && !may_access_direct_pkt_data(env, nullptr, t)) {
            verbose(env, "cannot write into packet\n");
            return -EACCES;
        }
        err = check_leak(env, t, value_regno, "packet");
        if (!err)
            err = check_packet_access(env, regno, off, size, false);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (reg->type == PTR_TO_FLOW_KEYS) {
        err = check_leak(env, t, value_regno, "flow keys");
        if (!err)
            err = check_flow_keys_access(env, off, size);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (reg->type == PTR_TO_SOCKET || reg->type == PTR_TO_SOCK_COMMON || reg->type == PTR_TO_TCP_SOCK ||
               reg->type == PTR_TO_XDP_SOCK) {
        // Writes stop here, so check_sock_access is reached only for reads, and the value read is
        // an unknown number.
        if (t == BPF_WRITE) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        err = check_sock_access(env, insn_idx, regno, off, size, t);
        if (err)
            return err;
        if (value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (reg->type == PTR_TO_TP_BUFFER) {
        err = check_buffer_access(env, reg, regno, off, size, "tracepoint", &env->prog->aux->max_tp_access);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else if (base_type(reg->type) == PTR_TO_BTF_ID && !(type_flag(reg->type) & PTR_MAYBE_NULL)) {
        // The callee fills the value register itself, because only the walk knows whether the
        // field holds a number or a typed pointer.
        err = check_ptr_to_btf_access(env, regs, regno, off, size, t, value_regno);
        if (err)
            return err;
    } else if (reg->type == CONST_PTR_TO_MAP) {
        err = check_ptr_to_map_access(env, regs, regno, off, size, t, value_regno);
        if (err)
            return err;
    } else if (base_type(reg->type) == PTR_TO_BUF && !(type_flag(reg->type) & PTR_MAYBE_NULL)) {
        bool rdonly = reg->type & MEM_RDONLY;
        if (rdonly && t == BPF_WRITE) {
            verbose(env, "R%d cannot write into %s\n", regno, reg_type_str(env, reg->type));
            return -EACCES;
        }
        // Read-only and writable buffers each have their own recorded maximum, so a far read in
        // one does not raise the size demanded of the other.
        err = check_buffer_access(env, reg, regno, off, size, rdonly ? "rdonly" : "rdwr",
                                  rdonly ? &env->prog->aux->max_rdonly_access : &env->prog->aux->max_rdwr_access);
        if (err)
            return err;
        if (t == BPF_READ && value_regno >= 0)
            mark_reg_unknown(env, regs, u32(value_regno));
    } else {
        verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
        return -EACCES;
    }

    // A narrow load fills the rest of the register with zeros or copies of the sign bit, and the
    // tracked state must say so: after an unsigned 2-byte load the value is at most 65535.
    // Pointers are left out, since cutting their bounds would make no sense.
    if (size < BPF_REG_SIZE && value_regno >= 0 && t == BPF_READ && regs[value_regno].type == SCALAR_VALUE) {
        if (is_ldsx)
            coerce_reg_to_size_sx(&regs[value_regno], size);
        else
            coerce_reg_to_size(&regs[value_regno], size);
    }
    return 0;
}

// One instruction can be reached on several paths with different base registers. The first path
// records its type and later ones are compared with it. Stack after map value passes, as neither
// is an object type; context after stack fails. The record keeps the first type when a different
// one is let through.
int save_aux_ptr_type(bpf_verifier_env* env, u32 type, bool allow_trust_mismatch)
{
    u32* prev_type = &env->insn_aux_data[env->insn_idx].ptr_type;
    if (*prev_type == NOT_INIT) {
        *prev_type = type;
        return 0;
    }
    if (*prev_type != type && (is_ptr_to_obj_type(*prev_type) || is_ptr_to_obj_type(type))) {
        // Two typed pointers that differ only in their flags can share the instruction if the
        // caller allows it. The record then falls back to the untrusted form, the weakest
        // assumption, which covers both.
        if (allow_trust_mismatch && base_type(type) == PTR_TO_BTF_ID && base_type(*prev_type) == PTR_TO_BTF_ID) {
            *prev_type = PTR_TO_BTF_ID | PTR_UNTRUSTED;
            return 0;
        }
        verbose(env, "same insn cannot be used with different pointers\n");
        return -EINVAL;
    }
    return 0;
}

// Pointers that must be passed or used as they were given: no negative
// offset, a fixed one only where allowed, no variable part.
int __check_ptr_off_reg(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, bool fixed_off_ok)
{
    if (reg->off < 0) {
        verbose(env, "negative offset %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type), regno, reg->off);
        return -EACCES;
    }
    // map_kptr_match_type allows a fixed offset, while check_mem_access does not for the context.
    if (!fixed_off_ok && reg->off) {
        verbose(env, "dereference of modified %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type), regno,
                reg->off);
        return -EACCES;
    }
    // A constant other than zero is refused as well, so after success reg->off is the whole offset
    // of the pointer.
    if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "variable %s access var_off=%s disallowed\n", reg_type_str(env, reg->type), tn_buf);
        return -EACCES;
    }
    return 0;
}

}  // namespace orvek
