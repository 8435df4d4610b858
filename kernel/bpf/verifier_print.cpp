// The verifier log's state lines: register type names, liveness marks and
// the registers and stack slots of a frame.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tnum.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Turns the verifier's view of a program frame into log text. print_insn_state picks where the
// text starts and hands over to print_verifier_state, which walks registers, then stack slots,
// then held references, and sends register contents through print_reg. Type names are built in
// env->tmp_str_buf, which the next name overwrites, so a name has to be logged before another is
// asked for. The scratched masks in env select what a partial print shows and are cleared once it
// is done. The table below is indexed by base type, so its order has to follow the register type
// enum.
const char* const reg_type_names[__BPF_REG_TYPE_MAX] = {
    "?",         "scalar",    "ctx",         "map_ptr",  "map_value", "map_key",  "fp",
    "pkt_meta",  "pkt",       "pkt_end",     "flow_keys", "sock",     "sock_common", "tcp_sock",
    "tp_buffer", "xdp_sock",  "ptr_",        "mem",      "buf",       "func",     "dynptr_ptr",
};

constexpr s64 S64_MAX = s64(~0ull >> 1);
constexpr s64 S64_MIN = -S64_MAX - 1;

// Indexed by the STACK_ type of a byte, so a new slot type needs its letter at the same position;
// print_verifier_state shows '?' for values past the end.
const char slot_type_char[] = {'?', 'r', 'm', '0', 'd', 'i'};

bool type_is_pkt_pointer(u32 type)
{
    u32 base = base_type(type);
    return base == PTR_TO_PACKET || base == PTR_TO_PACKET_META;
}

bool type_is_map_pointer(u32 type)
{
    u32 base = base_type(type);
    return base == CONST_PTR_TO_MAP || base == PTR_TO_MAP_VALUE || base == PTR_TO_MAP_KEY;
}

// The name of type id in btf, or "" when there is none.
const char* btf_type_name(const struct btf* btf, u32 id)
{
    if (!btf)
        return "";
    const btf_type* t = btf_type_by_id(btf, id);
    const char* name = t ? btf_name_by_offset(btf, t->name_off) : nullptr;
    return name ? name : "";
}

// The column after the instruction text where the state continues.
u32 vlog_alignment(u32 pos)
{
    // Text that ends at 10 wants column 40, giving a pad of 29; with the semicolon that follows,
    // 40 columns are filled. At 37 the target becomes 41, rounded up to 48, and the pad is 10.
    // Rounding to multiples of 8 keeps neighbouring lines aligned.
    u32 want = pos + 4 > 40 ? pos + 4 : 40;
    return ((want + 7) & ~7u) - pos - 1;
}

// A bound is left out when it is at its type's extreme, or when it repeats the unsigned or 64-bit
// bound it is compared with. A scalar known to be 0 to 255 prints umax=255 and var_off, since smax
// equals umax and the 32-bit bounds repeat the 64-bit ones. sep points at the caller's separator,
// so the comma carries on from fields already printed.
void print_scalar_ranges(bpf_verifier_env* env, const bpf_reg_state* reg, const char** sep)
{
#define verbose_a(fmt, ...)                               \
    do {                                                  \
        verbose(env, "%s" fmt, *sep, ##__VA_ARGS__);      \
        *sep = ",";                                       \
    } while (0)
    if (u64(reg->smin_value) != reg->umin_value && reg->smin_value != S64_MIN)
        verbose_a("smin=%lld", static_cast<long long>(reg->smin_value));
    if (u64(reg->smax_value) != reg->umax_value && reg->smax_value != S64_MAX)
        verbose_a("smax=%lld", static_cast<long long>(reg->smax_value));
    if (reg->umin_value != 0)
        verbose_a("umin=%llu", static_cast<unsigned long long>(reg->umin_value));
    if (reg->umax_value != U64_MAX)
        verbose_a("umax=%llu", static_cast<unsigned long long>(reg->umax_value));
    if (!tnum_is_unknown(reg->var_off)) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose_a("var_off=%s", tn_buf);
    }
    if (s64(reg->s32_min_value) != reg->smin_value && reg->s32_min_value != S32_MIN)
        verbose_a("s32_min=%d", reg->s32_min_value);
    if (s64(reg->s32_max_value) != reg->smax_value && reg->s32_max_value != S32_MAX)
        verbose_a("s32_max=%d", reg->s32_max_value);
    if (u64(reg->u32_min_value) != reg->umin_value && reg->u32_min_value != 0)
        verbose_a("u32_min=%d", int(reg->u32_min_value));
    if (u64(reg->u32_max_value) != reg->umax_value && reg->u32_max_value != U32_MAX)
        verbose_a("u32_max=%d", int(reg->u32_max_value));
#undef verbose_a
}

void print_reg(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    u32 t = reg->type;
    if (t == SCALAR_VALUE && reg->precise)
        verbose(env, "P");
    // A known scalar or stack pointer is shown as one number. The fixed offset is sign-extended
    // and added with unsigned wraparound: a stack pointer with var_off 0 and off -16 gives 2^64 -
    // 16, which reads back as -16 and prints fp-16.
    if ((t == SCALAR_VALUE || t == PTR_TO_STACK) && tnum_is_const(reg->var_off)) {
        verbose(env, "%s", t == SCALAR_VALUE ? "" : "fp");
        verbose(env, "%lld", static_cast<long long>(reg->var_off.value + u64(s64(reg->off))));
        return;
    }
    verbose(env, "%s", reg_type_str(env, t));
    if (base_type(t) == PTR_TO_BTF_ID)
        verbose(env, "%s", btf_type_name(reg->btf, reg->btf_id));
    verbose(env, "(");
    const char* sep = "";
    if (reg->id) {
        verbose(env, "%sid=%d", sep, reg->id);
        sep = ",";
    }
    if (reg->ref_obj_id) {
        verbose(env, "%sref_obj_id=%d", sep, reg->ref_obj_id);
        sep = ",";
    }
    if (type_is_non_owning_ref(t)) {
        verbose(env, "%s%s", sep, "non_own_ref");
        sep = ",";
    }
    if (t != SCALAR_VALUE) {
        verbose(env, "%soff=%d", sep, reg->off);
        sep = ",";
        // A negative r is an end marker rather than a count of proven bytes.
        if (type_is_pkt_pointer(t)) {
            verbose(env, "%sr=%d", sep, reg->range);
        } else if (type_is_map_pointer(t)) {
            const bpf_map* map = reg->map_ptr;
            verbose(env, "%sks=%d,vs=%d", sep, map ? int(map->key_size) : 0, map ? int(map->value_size) : 0);
        }
    }
    if (tnum_is_const(reg->var_off)) {
        verbose(env, "%simm=%llx", sep, static_cast<unsigned long long>(reg->var_off.value));
        sep = ",";
    } else {
        print_scalar_ranges(env, reg, &sep);
    }
    verbose(env, ")");
}

}  // namespace

const char* reg_type_str(bpf_verifier_env* env, u32 type)
{
    char postfix[16] = {0};
    char prefix[64] = {0};
    u32 base = base_type(type);
    const char* name = base < __BPF_REG_TYPE_MAX ? reg_type_names[base] : "";
    // A BTF pointer has its type name appended by print_reg, so the null mark goes in front of
    // that name: ptr_or_null_ and then the name, against map_value_or_null for a map value.
    if (type & PTR_MAYBE_NULL)
        snprintf(postfix, sizeof(postfix), "%s", base == PTR_TO_BTF_ID ? "or_null_" : "_or_null");
    // With the seven flags set together the prefix takes 49 characters, which fits; snprintf would
    // cut a prefix off after 63.
    snprintf(prefix, sizeof(prefix), "%s%s%s%s%s%s%s", (type & MEM_RDONLY) ? "rdonly_" : "",
             (type & MEM_RINGBUF) ? "ringbuf_" : "", (type & MEM_USER) ? "user_" : "",
             (type & MEM_PERCPU) ? "percpu_" : "", (type & MEM_RCU) ? "rcu_" : "",
             (type & PTR_UNTRUSTED) ? "untrusted_" : "", (type & PTR_TRUSTED) ? "trusted_" : "");
    snprintf(env->tmp_str_buf, sizeof(env->tmp_str_buf), "%s%s%s", prefix, name, postfix);
    return env->tmp_str_buf;
}

const char* dynptr_type_str(u32 type)
{
    switch (type) {
    case BPF_DYNPTR_TYPE_INVALID:
        return "<invalid>";
    case BPF_DYNPTR_TYPE_LOCAL:
        return "local";
    case BPF_DYNPTR_TYPE_RINGBUF:
        return "ringbuf";
    case BPF_DYNPTR_TYPE_SKB:
        return "skb";
    case BPF_DYNPTR_TYPE_XDP:
        return "xdp";
    default:
        WARN_ONCE(1, "unknown dynptr type %d\n", int(type));
        return "<unknown>";
    }
}

const char* iter_state_str(u32 state)
{
    switch (state) {
    case BPF_ITER_STATE_INVALID:
        return "<invalid>";
    case BPF_ITER_STATE_ACTIVE:
        return "active";
    case BPF_ITER_STATE_DRAINED:
        return "drained";
    default:
        WARN_ONCE(1, "unknown iter state %d\n", int(state));
        return "<unknown>";
    }
}

// The underscore parts the marks from the register name, so a read and written R1 prints R1_rw=,
// while no marks at all leave R1=.
void print_liveness(bpf_verifier_env* env, u32 live)
{
    if (live & (REG_LIVE_READ | REG_LIVE_WRITTEN | REG_LIVE_DONE))
        verbose(env, "_");
    if (live & REG_LIVE_READ)
        verbose(env, "r");
    if (live & REG_LIVE_WRITTEN)
        verbose(env, "w");
    if (live & REG_LIVE_DONE)
        verbose(env, "D");
}

void print_verifier_state(bpf_verifier_env* env, const bpf_func_state* state, bool print_all)
{
    if (state->frameno)
        verbose(env, " frame%d:", state->frameno);
    for (int i = 0; i < MAX_BPF_REG; i++) {
        const bpf_reg_state* reg = &state->regs[i];
        if (reg->type == NOT_INIT)
            continue;
        if (!print_all && !(env->scratched_regs & (1u << i)))
            continue;
        verbose(env, " R%d", i);
        print_liveness(env, reg->live);
        verbose(env, "=");
        print_reg(env, reg);
    }
    int slots = int(state->allocated_stack / BPF_REG_SIZE);
    // Slot i covers the 8 bytes from fp-(8i+8): slot 0 is fp-8, slot 1 fp-16.
    for (int i = 0; i < slots; i++) {
        const bpf_stack_state* slot = &state->stack[i];
        char types_buf[BPF_REG_SIZE + 1];
        bool valid = false;
        for (int j = 0; j < BPF_REG_SIZE; j++) {
            u8 t = slot->slot_type[j];
            if (t != STACK_INVALID)
                valid = true;
            types_buf[j] = t < sizeof(slot_type_char) ? slot_type_char[t] : '?';
        }
        types_buf[BPF_REG_SIZE] = '\0';
        if (!valid)
            continue;
        // The mask has 64 bits; the test on i keeps the shift below the width of u64, where it
        // would be undefined.
        if (!print_all && !(i < 64 && (env->scratched_stack_slots & (u64(1) << i))))
            continue;
        switch (slot->slot_type[BPF_REG_SIZE - 1]) {
        case STACK_SPILL: {
            const bpf_reg_state* reg = &slot->spilled_ptr;
            u32 t = reg->type;
            verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
            print_liveness(env, reg->live);
            verbose(env, "=%s", t == SCALAR_VALUE ? "" : reg_type_str(env, t));
            if (t == SCALAR_VALUE && reg->precise)
                verbose(env, "P");
            if (t == SCALAR_VALUE && tnum_is_const(reg->var_off))
                verbose(env, "%lld", static_cast<long long>(reg->var_off.value + u64(s64(reg->off))));
            break;
        }
        case STACK_DYNPTR: {
            // A dynptr takes two slots; it is shown once, at the second.
            if (i + 1 >= slots)
                break;
            // Slots are walked from the frame pointer down, so the lower index is the dynptr's
            // upper half and i + 1 is where it starts: slots 0 and 1 print as fp-16. Advancing the
            // loop's own counter keeps that slot from being printed again.
            i++;
            const bpf_reg_state* reg = &state->stack[i].spilled_ptr;
            verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
            print_liveness(env, reg->live);
            verbose(env, "=dynptr_%s", dynptr_type_str(reg->dynptr.type));
            if (reg->ref_obj_id)
                verbose(env, "(ref_id=%d)", reg->ref_obj_id);
            break;
        }
        case STACK_ITER: {
            const bpf_reg_state* reg = &slot->spilled_ptr;
            // Only an iterator's first slot carries the reference, so its other slots are passed
            // over and it prints once.
            if (!reg->ref_obj_id)
                continue;
            const char* name = "<invalid>";
            if (reg->iter.btf && reg->iter.btf_id) {
                const char* full = btf_type_name(reg->iter.btf, reg->iter.btf_id);
                // btf_type_name returns an empty string rather than null, so strlen has a string
                // to read; bpf_iter_num shortens to num.
                name = strlen(full) >= 9 ? full + 9 : "";  // less the "bpf_iter_" prefix
            }
            verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
            print_liveness(env, reg->live);
            verbose(env, "=iter_%s(ref_id=%d,state=%s,depth=%u)", name, reg->ref_obj_id,
                    iter_state_str(reg->iter.state), unsigned(reg->iter.depth));
            break;
        }
        default:
            verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
            print_liveness(env, slot->spilled_ptr.live);
            verbose(env, "=%s", types_buf);
            break;
        }
    }
    // release_reference_state moves the last entry into a gap, so refs[0] is filled while
    // references remain.
    if (state->acquired_refs && state->refs[0].id) {
        verbose(env, " refs=%d", state->refs[0].id);
        for (u32 i = 1; i < state->acquired_refs; i++)
            if (state->refs[i].id)
                verbose(env, ",%d", state->refs[i].id);
    }
    if (state->in_callback_fn)
        verbose(env, " cb");
    if (state->in_async_callback_fn)
        verbose(env, " async_cb");
    verbose(env, "\n");
    // A full print keeps the marks, so the next partial one still reports those changes.
    if (!print_all) {
        env->scratched_regs = 0;
        env->scratched_stack_slots = 0;
    }
}

void print_insn_state(bpf_verifier_env* env, const bpf_func_state* state)
{
    // prev_log_pos lies just after the line's newline; going back by one drops it, so the state
    // lands on the same line. A zero position means no such line was recorded.
    if (env->prev_log_pos && env->prev_log_pos == env->log.end_pos) {
        // Nothing was written since the instruction's line: continue it.
        bpf_vlog_reset(&env->log, env->prev_log_pos - 1);
        verbose(env, "%*c;", int(vlog_alignment(u32(env->prev_insn_print_pos))), ' ');
    } else {
        verbose(env, "%d:", env->insn_idx);
    }
    print_verifier_state(env, state, false);
}

}  // namespace orvek
