// The generic helpers and their prototypes: map access, time, ids, random
// numbers, string-to-number conversion and comparison, per-CPU pointers and
// kernel-pointer exchange, with the three privilege tiers of the generic
// set; and the trivial answers of features this build lacks (event output,
// trace printing).
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/capability.h>
#include <orvek/cpumask.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

using bpf_helper_args::arg_ptr;
using bpf_helper_args::err_ret;

// Pointers here are 32 bits wide, so going through the unsigned uintptr_t clears the upper half of
// the 64-bit result. Address 0xc0001000 comes back as 0x00000000c0001000, and a null pointer
// becomes 0, the value programs test for.
u64 ptr_ret(const void* p) { return u64(uintptr_t(p)); }

bpf_map* arg_map(u64 v) { return arg_ptr<bpf_map>(v); }

}  // namespace

// ---- Map access -----------------------------------------------------------------------------------

// The map type's operation decides every error; the helpers only pass the
// arguments on.
u64 bpf_map_lookup_elem(u64 map, u64 key, u64, u64, u64)
{
    // Neither the map nor its ops table is tested for null here or in the sibling helpers. They
    // rely on the ARGK_MAP argument kind in their prototypes, so a prototype that loosened that
    // kind would break the function behind it.
    bpf_map* m = arg_map(map);
    return ptr_ret(m->ops->map_lookup_elem(m, arg_ptr(key)));
}

u64 bpf_map_update_elem(u64 map, u64 key, u64 value, u64 flags, u64)
{
    bpf_map* m = arg_map(map);
    return err_ret(m->ops->map_update_elem(m, arg_ptr(key), arg_ptr(value), flags));
}

u64 bpf_map_delete_elem(u64 map, u64 key, u64, u64, u64)
{
    bpf_map* m = arg_map(map);
    return err_ret(m->ops->map_delete_elem(m, arg_ptr(key)));
}

u64 bpf_map_push_elem(u64 map, u64 value, u64 flags, u64, u64)
{
    bpf_map* m = arg_map(map);
    return err_ret(m->ops->map_push_elem(m, arg_ptr(value), flags));
}

u64 bpf_map_pop_elem(u64 map, u64 value, u64, u64, u64)
{
    bpf_map* m = arg_map(map);
    return err_ret(m->ops->map_pop_elem(m, arg_ptr(value)));
}

u64 bpf_map_peek_elem(u64 map, u64 value, u64, u64, u64)
{
    bpf_map* m = arg_map(map);
    return err_ret(m->ops->map_peek_elem(m, arg_ptr(value)));
}

u64 bpf_map_lookup_percpu_elem(u64 map, u64 key, u64 cpu, u64, u64)
{
    bpf_map* m = arg_map(map);
    // Only the low 32 bits of the processor number reach the map operation, so 4294967297 is seen
    // as processor 1.
    return ptr_ret(m->ops->map_lookup_percpu_elem(m, arg_ptr(key), u32(cpu)));
}

// KIND_MAYBE_NULL matches the 0 that ptr_ret gives for a missing element. The return kind and the
// function body have to change together, because a program is judged by this record and not by the
// body.
const bpf_func_proto bpf_map_lookup_elem_proto = {
    .func = bpf_map_lookup_elem,
    .pkt_access = true,
    .ret_type = RETK_MAP_VALUE | KIND_MAYBE_NULL,
    .arg_type = {ARGK_MAP, ARGK_MAP_KEY},
};

const bpf_func_proto bpf_map_update_elem_proto = {
    .func = bpf_map_update_elem,
    .pkt_access = true,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_MAP_KEY, ARGK_MAP_VALUE, ARGK_ANY},
};

const bpf_func_proto bpf_map_delete_elem_proto = {
    .func = bpf_map_delete_elem,
    .pkt_access = true,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_MAP_KEY},
};

const bpf_func_proto bpf_map_push_elem_proto = {
    .func = bpf_map_push_elem,
    .pkt_access = true,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_MAP_VALUE, ARGK_ANY},
};

// The value buffer is an output here: KIND_UNINIT lets a program pass memory it has not filled
// yet, and KIND_WRITE marks it as written by the call. Unlike push, pop and peek leave pkt_access
// unset.
const bpf_func_proto bpf_map_pop_elem_proto = {
    .func = bpf_map_pop_elem,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_MAP_VALUE | KIND_UNINIT | KIND_WRITE},
};

const bpf_func_proto bpf_map_peek_elem_proto = {
    .func = bpf_map_peek_elem,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MAP, ARGK_MAP_VALUE | KIND_UNINIT | KIND_WRITE},
};

const bpf_func_proto bpf_map_lookup_percpu_elem_proto = {
    .func = bpf_map_lookup_percpu_elem,
    .pkt_access = true,
    .ret_type = RETK_MAP_VALUE | KIND_MAYBE_NULL,
    .arg_type = {ARGK_MAP, ARGK_MAP_KEY, ARGK_ANY},
};

// ---- Clocks, processors and ids -------------------------------------------------------------------

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64) { return ktime_get_mono_fast_ns(); }

u64 bpf_ktime_get_boot_ns(u64, u64, u64, u64, u64) { return ktime_get_boot_fast_ns(); }

u64 bpf_ktime_get_tai_ns(u64, u64, u64, u64, u64) { return ktime_get_tai_fast_ns(); }

// The last tick's monotonic time, saturated where the nanoseconds would no
// longer fit a signed 64-bit number.
u64 bpf_ktime_get_coarse_ns(u64, u64, u64, u64, u64)
{
    // The limit is checked on whole seconds before multiplying. 9223372035 s plus 999999999 ns
    // still fits, while 9223372036 s plus 999999999 ns would pass the signed maximum of
    // 9223372036854775807, so that whole second already saturates.
    timespec64 ts;
    ktime_get_coarse_ts64(&ts);
    if (ts.tv_sec >= 9223372036)
        return 0x7fffffffffffffffull;
    return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

u64 bpf_jiffies64(u64, u64, u64, u64, u64) { return get_jiffies_64(); }

// The constant 0 agrees with bpf_per_cpu_ptr, which treats the one processor's copy as the
// variable itself.
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64)
{
    // With no current task there is nothing to report, so a negative error is returned in place of
    // the packed pair.
    task_struct* task = current;
    if (unlikely(!task))
        return err_ret(-EINVAL);
    // The thread group id fills the upper half and the thread's own id the lower. The u32 casts
    // keep a sign bit from spreading across the other half. Group 1 with thread 7 gives
    // 4294967303.
    return u64(u32(task->tgid)) << 32 | u32(task->pid);
}

u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64)
{
    // The task is tested before current_cred() is called, since credentials are taken from the
    // current task.
    if (unlikely(!static_cast<task_struct*>(current)))
        return err_ret(-EINVAL);
    const cred* c = current_cred();
    // The group id is in the upper half and the user id in the lower, both translated into the
    // initial user namespace whatever namespace the task lives in. Group 1 with user 1000 gives
    // 4294968296.
    return u64(from_kgid(&init_user_ns, c->gid)) << 32 | from_kuid(&init_user_ns, c->uid);
}

const bpf_func_proto bpf_ktime_get_ns_proto = {.func = bpf_ktime_get_ns, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_ktime_get_boot_ns_proto = {.func = bpf_ktime_get_boot_ns, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_ktime_get_coarse_ns_proto = {.func = bpf_ktime_get_coarse_ns, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_ktime_get_tai_ns_proto = {.func = bpf_ktime_get_tai_ns, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_jiffies64_proto = {.func = bpf_jiffies64, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_prandom_u32_proto = {.func = bpf_user_rnd_u32, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_raw_smp_processor_id_proto = {.func = bpf_get_raw_cpu_id, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_smp_processor_id_proto = {.func = bpf_get_smp_processor_id, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_numa_node_id_proto = {.func = bpf_get_numa_node_id, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_current_pid_tgid_proto = {.func = bpf_get_current_pid_tgid, .ret_type = RETK_INTEGER};
const bpf_func_proto bpf_get_current_uid_gid_proto = {.func = bpf_get_current_uid_gid, .ret_type = RETK_INTEGER};

// The interpreter and the JIT carry out tail calls themselves.
const bpf_func_proto bpf_tail_call_proto = {
    .ret_type = RETK_VOID,
    .arg_type = {ARGK_CTX, ARGK_MAP, ARGK_ANY},
};

// ---- String to number and string comparison -------------------------------------------------------

namespace {

// The low five bits of flags carry the number base; a set bit above them makes the parse fail with
// -EINVAL.
constexpr u64 STRTOX_BASE_MASK = 0x1f;
// Room for 63 characters and the terminator. The longest 64-bit magnitude needs 22 octal digits,
// so only long runs of leading zeros can push a representable number past the cut.
constexpr size_t STRTOX_TEXT_MAX = 64;

// The shared parser: the bytes consumed from buf (white space, sign, base
// prefix and digits) with the magnitude at *res and the sign at *negative,
// or -EINVAL / -ERANGE. Digits past the 63rd byte after the sign are not
// seen, so buf is never read past buf_len.
int strtox_parse(const char* buf, size_t buf_len, u64 flags, u64* res, bool* negative)
{
    if (!buf || !buf_len)
        return -EINVAL;
    unsigned base = unsigned(flags & STRTOX_BASE_MASK);
    if (flags & ~STRTOX_BASE_MASK)
        return -EINVAL;
    // Base 0 means that the prefix of the text picks the base.
    if (base != 0 && base != 8 && base != 10 && base != 16)
        return -EINVAL;

    const char* cur = buf;
    const char* end = buf + buf_len;
    // The cast to u8 keeps bytes of 0x80 and above from reaching isspace as negative numbers.
    while (cur < end && isspace(static_cast<u8>(*cur)))
        cur++;
    *negative = cur < end && *cur == '-';
    // Only a minus sign is consumed. A plus sign stays in the text, where it is no digit, and the
    // parse ends in -EINVAL.
    if (*negative)
        cur++;
    // Reached when the buffer held nothing but white space, or white space and a sign.
    if (cur == end)
        return -EINVAL;

    // The integer parser stops at a non-digit and knows no length, while buf need not be
    // terminated. A four-byte buffer holding 1234 would otherwise be read past its end, so a
    // bounded copy gets its own terminator.
    char text[STRTOX_TEXT_MAX];
    size_t n = min(size_t(end - cur), STRTOX_TEXT_MAX - 1);
    memcpy(text, cur, n);
    text[n] = '\0';

    // base is passed by address because base 0 is replaced by the detected one; the returned
    // pointer is past any 0x prefix.
    const char* digits = _parse_integer_fixup_radix(text, &base);
    unsigned long long value;
    unsigned rv = _parse_integer(digits, base, &value);
    // The overflow flag shares the word with the digit count, so it must be tested before rv is
    // used as a count.
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    *res = value;
    // The sum covers what was skipped before the copy, the prefix inside it, and the digits. For
    // two spaces followed by -0x1f and base 0 this is 3 + 2 + 2 = 7, with magnitude 31 and the
    // sign set.
    return int(cur - buf) + int(digits - text) + int(rv);
}

// Applies the sign and the range of a 32-bit long to the parsed magnitude. It returns the bytes
// consumed, or a negative error, and writes *res only on success.
u64 strtol_impl(const char* buf, size_t buf_len, u64 flags, s64* res)
{
    u64 value;
    bool negative;
    int consumed = strtox_parse(buf, buf_len, flags, &value, &negative);
    if (consumed < 0)
        return err_ret(consumed);
    s64 v;
    if (negative) {
        // The negative side allows one more than the positive: a magnitude of exactly 2^63 is
        // still a valid s64.
        if (value > (u64(1) << 63))
            return err_ret(-ERANGE);
        // Negating in unsigned arithmetic avoids signed overflow at 2^63. A magnitude of 5 becomes
        // 2^64 - 5, which converts to -5.
        v = s64(0 - value);
    } else {
        if (value >= (u64(1) << 63))
            return err_ret(-ERANGE);
        v = s64(value);
    }
    // The result is a long of this 32-bit kernel.
    if (v < -2147483648ll || v > 2147483647ll)
        return err_ret(-ERANGE);
    *res = v;
    return u64(consumed);
}

u64 strtoul_impl(const char* buf, size_t buf_len, u64 flags, u64* res)
{
    u64 value;
    bool negative;
    int consumed = strtox_parse(buf, buf_len, flags, &value, &negative);
    if (consumed < 0)
        return err_ret(consumed);
    // Any minus sign is refused, even for -0. The test follows the parse, so a negative number too
    // large for 64 bits reports -ERANGE instead.
    if (negative)
        return err_ret(-EINVAL);
    // 4294967295 is the largest value accepted; 4294967296 gives -ERANGE although it fits the
    // 64-bit result.
    if (value > 0xffffffffull)
        return err_ret(-ERANGE);
    *res = value;
    return u64(consumed);
}

}  // namespace

u64 bpf_strtol(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
    // The result is cleared first because its memory may arrive uninitialised and strtol_impl
    // leaves it alone on failure. A program that ignores the error then reads 0 and not stale
    // bytes.
    s64* out = arg_ptr<s64>(res);
    *out = 0;
    return strtol_impl(arg_ptr<const char>(buf), u32(buf_len), flags, out);
}

u64 bpf_strtoul(u64 buf, u64 buf_len, u64 flags, u64 res, u64)
{
    u64* out = arg_ptr<u64>(res);
    *out = 0;
    return strtoul_impl(arg_ptr<const char>(buf), u32(buf_len), flags, out);
}

// Compares at most s1_sz bytes of s1 with the constant string s2, stopping
// after the first zero byte.
u64 bpf_strncmp(u64 s1, u64 s1_sz, u64 s2, u64, u64)
{
    // Comparing as unsigned bytes puts 0x80 after 0x7f; with a signed char the order would flip.
    const u8* a = arg_ptr<const u8>(s1);
    const u8* b = arg_ptr<const u8>(s2);
    // The size bounds s1 only. s2 needs no bound: at its terminator s1 either differs, which
    // returns, or is zero too, which ends the loop. With ab in s1 and abc in s2, size 2 gives 0,
    // while size 3 compares the terminator with c and gives -1.
    for (u32 i = 0, n = u32(s1_sz); i < n; i++) {
        if (a[i] != b[i])
            return err_ret(a[i] < b[i] ? -1 : 1);
        if (!a[i])
            break;
    }
    return 0;
}

// The text travels as a memory and size pair. The result has no size argument, so its fixed size
// stands in the fourth slot of arg_size, and that must stay equal to the width bpf_strtol writes.
const bpf_func_proto bpf_strtol_proto = {
    .func = bpf_strtol,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY,
                 ARGK_MEM | KIND_UNINIT | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE},
    .arg_size = {0, 0, 0, sizeof(s64)},
};

const bpf_func_proto bpf_strtoul_proto = {
    .func = bpf_strtoul,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY,
                 ARGK_MEM | KIND_UNINIT | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE},
    .arg_size = {0, 0, 0, sizeof(u64)},
};

const bpf_func_proto bpf_strncmp_proto = {
    .func = bpf_strncmp,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_CONST_STR},
};

// ---- Per-CPU pointers and kernel-pointer exchange -------------------------------------------------

u64 bpf_per_cpu_ptr(u64 ptr, u64 cpu, u64, u64, u64)
{
    // An out-of-range processor yields 0, which is why this prototype carries KIND_MAYBE_NULL and
    // the one for bpf_this_cpu_ptr does not.
    if (u32(cpu) >= NR_CPUS)
        return 0;
    // One processor: its copy is the variable itself.
    return u64(u32(ptr));
}

u64 bpf_this_cpu_ptr(u64 ptr, u64, u64, u64, u64) { return u64(u32(ptr)); }

u64 bpf_kptr_xchg(u64 map_value, u64 ptr, u64, u64, u64)
{
    // The field holds a 32-bit pointer, so the exchange works on a u32 slot. It is one atomic
    // step: the old pointer goes to the program as the new one goes in, and no other user can
    // obtain the same old pointer. Passing null empties the field, and 0 comes back if it was
    // already empty.
    u32* slot = bpf_kptr_slot(arg_ptr(map_value));
    return u64(xchg(slot, u32(ptr)));
}

const bpf_func_proto bpf_per_cpu_ptr_proto = {
    .func = bpf_per_cpu_ptr,
    .ret_type = RETK_MEM_OR_BTF_OBJ | KIND_MAYBE_NULL | KIND_RDONLY,
    .arg_type = {ARGK_PERCPU_OBJ, ARGK_ANY},
};

const bpf_func_proto bpf_this_cpu_ptr_proto = {
    .func = bpf_this_cpu_ptr,
    .ret_type = RETK_MEM_OR_BTF_OBJ | KIND_RDONLY,
    .arg_type = {ARGK_PERCPU_OBJ},
};

// The types of the field and the object come from the map value's field
// record, so both type words hold the sentinel.
const bpf_func_proto bpf_kptr_xchg_proto = {
    .func = bpf_kptr_xchg,
    .ret_type = RETK_BTF_OBJ | KIND_MAYBE_NULL,
    .arg_type = {ARGK_KPTR, ARGK_BTF_OBJ | KIND_MAYBE_NULL | KIND_RELEASE},
    .arg_btf_id = {nullptr, BPF_PTR_POISON},
    .ret_btf_id = BPF_PTR_POISON,
};

// ---- Features this build lacks ----------------------------------------------------------------------

u64 bpf_event_output(bpf_map*, u64, void*, u64, void*, u64,
                     unsigned long (*)(void*, const void*, unsigned long, unsigned long))
{
    return err_ret(-ENOTSUPP);
}

u64 bpf_event_output_data(u64 ctx, u64 map, u64 flags, u64 data, u64 size)
{
    // Flags above the low 32 bits are rejected before the output call, so they report -EINVAL,
    // while well-formed calls report -ENOTSUPP.
    if (unlikely(flags >> 32))
        return err_ret(-EINVAL);
    // The context comes first in the helper's arguments but fifth here; it is passed with length 0
    // and no copy routine.
    return bpf_event_output(arg_map(map), flags, arg_ptr(data), size, arg_ptr(ctx), 0, nullptr);
}

const bpf_func_proto bpf_event_output_data_proto = {
    .func = bpf_event_output_data,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MAP, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO},
};

// A null record passes unchanged through monitor_tier_proto, so callers see this helper exactly as
// they see an unknown id.
const bpf_func_proto* bpf_get_trace_printk_proto() { return nullptr; }

const bpf_func_proto* bpf_get_trace_vprintk_proto() { return nullptr; }

// ---- The generic set --------------------------------------------------------------------------------

namespace {

// The record of the monitoring helpers this build has no body for: the
// checker refuses a call through it as a misconfiguration.
const bpf_func_proto bpf_absent_proto = {};

// Null means only that the id is not in this tier, which lets bpf_base_func_proto go on to the
// next one. An id added to two tiers would be answered by the earlier, less privileged one.
const bpf_func_proto* open_tier_proto(u32 func_id)
{
    switch (func_id) {
    case BPF_FUNC_map_lookup_elem: return &bpf_map_lookup_elem_proto;
    case BPF_FUNC_map_update_elem: return &bpf_map_update_elem_proto;
    case BPF_FUNC_map_delete_elem: return &bpf_map_delete_elem_proto;
    case BPF_FUNC_map_push_elem: return &bpf_map_push_elem_proto;
    case BPF_FUNC_map_pop_elem: return &bpf_map_pop_elem_proto;
    case BPF_FUNC_map_peek_elem: return &bpf_map_peek_elem_proto;
    case BPF_FUNC_map_lookup_percpu_elem: return &bpf_map_lookup_percpu_elem_proto;
    case BPF_FUNC_get_prandom_u32: return &bpf_get_prandom_u32_proto;
    // The generic set gives out the raw variant for this id, not bpf_get_smp_processor_id_proto.
    case BPF_FUNC_get_smp_processor_id: return &bpf_get_raw_smp_processor_id_proto;
    case BPF_FUNC_get_numa_node_id: return &bpf_get_numa_node_id_proto;
    case BPF_FUNC_tail_call: return &bpf_tail_call_proto;
    case BPF_FUNC_ktime_get_ns: return &bpf_ktime_get_ns_proto;
    case BPF_FUNC_ktime_get_boot_ns: return &bpf_ktime_get_boot_ns_proto;
    case BPF_FUNC_ktime_get_tai_ns: return &bpf_ktime_get_tai_ns_proto;
    case BPF_FUNC_ringbuf_output: return &bpf_ringbuf_output_proto;
    case BPF_FUNC_ringbuf_reserve: return &bpf_ringbuf_reserve_proto;
    case BPF_FUNC_ringbuf_submit: return &bpf_ringbuf_submit_proto;
    case BPF_FUNC_ringbuf_discard: return &bpf_ringbuf_discard_proto;
    case BPF_FUNC_ringbuf_query: return &bpf_ringbuf_query_proto;
    case BPF_FUNC_strncmp: return &bpf_strncmp_proto;
    case BPF_FUNC_strtol: return &bpf_strtol_proto;
    case BPF_FUNC_strtoul: return &bpf_strtoul_proto;
    default: return nullptr;
    }
}

const bpf_func_proto* admin_tier_proto(u32 func_id)
{
    switch (func_id) {
    case BPF_FUNC_spin_lock: return &bpf_spin_lock_proto;
    case BPF_FUNC_spin_unlock: return &bpf_spin_unlock_proto;
    case BPF_FUNC_jiffies64: return &bpf_jiffies64_proto;
    case BPF_FUNC_per_cpu_ptr: return &bpf_per_cpu_ptr_proto;
    case BPF_FUNC_this_cpu_ptr: return &bpf_this_cpu_ptr_proto;
    case BPF_FUNC_timer_init: return &bpf_timer_init_proto;
    case BPF_FUNC_timer_set_callback: return &bpf_timer_set_callback_proto;
    case BPF_FUNC_timer_start: return &bpf_timer_start_proto;
    case BPF_FUNC_timer_cancel: return &bpf_timer_cancel_proto;
    case BPF_FUNC_kptr_xchg: return &bpf_kptr_xchg_proto;
    case BPF_FUNC_for_each_map_elem: return &bpf_for_each_map_elem_proto;
    case BPF_FUNC_loop: return &bpf_loop_proto;
    case BPF_FUNC_user_ringbuf_drain: return &bpf_user_ringbuf_drain_proto;
    case BPF_FUNC_ringbuf_reserve_dynptr: return &bpf_ringbuf_reserve_dynptr_proto;
    case BPF_FUNC_ringbuf_submit_dynptr: return &bpf_ringbuf_submit_dynptr_proto;
    case BPF_FUNC_ringbuf_discard_dynptr: return &bpf_ringbuf_discard_dynptr_proto;
    case BPF_FUNC_dynptr_from_mem: return &bpf_dynptr_from_mem_proto;
    case BPF_FUNC_dynptr_read: return &bpf_dynptr_read_proto;
    case BPF_FUNC_dynptr_write: return &bpf_dynptr_write_proto;
    case BPF_FUNC_dynptr_data: return &bpf_dynptr_data_proto;
    default: return nullptr;
    }
}

const bpf_func_proto* monitor_tier_proto(u32 func_id)
{
    switch (func_id) {
    case BPF_FUNC_trace_printk: return bpf_get_trace_printk_proto();
    case BPF_FUNC_trace_vprintk: return bpf_get_trace_vprintk_proto();
    case BPF_FUNC_snprintf: return &bpf_snprintf_proto;
    // These ids share one empty record, which is not null. They are thus told apart from unknown
    // ids, and only after the capability checks have passed.
    case BPF_FUNC_get_current_task:
    case BPF_FUNC_get_current_task_btf:
    case BPF_FUNC_probe_read_user:
    case BPF_FUNC_probe_read_kernel:
    case BPF_FUNC_probe_read_user_str:
    case BPF_FUNC_probe_read_kernel_str:
    case BPF_FUNC_snprintf_btf:
    case BPF_FUNC_task_pt_regs: return &bpf_absent_proto;
    default: return nullptr;
    }
}

}  // namespace

// The open tier needs no privilege; the administrative tier CAP_BPF (or
// CAP_SYS_ADMIN), the monitoring tier CAP_PERFMON (or CAP_SYS_ADMIN) on top.
// The more specific capability is tested first, so the use of CAP_SYS_ADMIN
// is recorded only when it is what grants the helper.
const bpf_func_proto* bpf_base_func_proto(u32 func_id)
{
    // The open tier is looked up before any capability is tested, so its helpers are found without
    // a privilege check.
    if (const bpf_func_proto* p = open_tier_proto(func_id))
        return p;
    // Failing here closes the monitoring tier too: a task with CAP_PERFMON but neither CAP_BPF nor
    // CAP_SYS_ADMIN gets the open tier alone.
    if (!bpf_capable())
        return nullptr;
    if (const bpf_func_proto* p = admin_tier_proto(func_id))
        return p;
    // An id unknown to both earlier tiers also gets this far, so the capabilities are tested
    // before it is known whether the id exists at all.
    if (!capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
        return nullptr;
    return monitor_tier_proto(func_id);
}

}  // namespace orvek
