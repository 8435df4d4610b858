/* Programs and value types of the rewriting check (bpf_rewrite_check.c):
 * value types with a spin lock and a timer, a timer alone, and a kernel
 * pointer (which, with no kernel BTF, is no field); a program swapping that
 * pointer; CO-RE relocations of a local record type: a field offset, which
 * needs the kernel's BTF, and a local type id, which does not. */
#include "bpf_prog.h"

typedef unsigned int u32;
typedef unsigned long long u64;

#define kptr __attribute__((btf_type_tag("kptr")))

static void *(*bpf_kptr_xchg)(void *dst, void *ptr) = (void *)BPF_FUNC_kptr_xchg;

struct thing {
    int a;
};

struct lock_timer_val {
    struct bpf_spin_lock lock;
    u32 n;
    struct bpf_timer t;
    u64 x;
};

struct timer_val {
    u64 a;
    struct bpf_timer t;
};

struct kptr_val {
    u64 a;
    struct thing kptr *p;
};

/* Keep the value types in the BTF (locals leave no type behind). */
struct lock_timer_val *lock_timer_type;
struct timer_val *timer_type;
struct kptr_val *kptr_type;

struct bpf_map_def SEC("maps") kptrs = {BPF_MAP_TYPE_ARRAY, 4, sizeof(struct kptr_val), 1, 0};

/* Takes the kernel pointer out of the value (and puts it back). */
SEC("tc") int swap_kptr(struct __sk_buff *skb)
{
    u32 key = 0;
    struct kptr_val *v = bpf_map_lookup_elem(&kptrs, &key);
    if (!v)
        return 0;
    struct thing *old = bpf_kptr_xchg(&v->p, 0);
    if (old)
        old = bpf_kptr_xchg(&v->p, old);
    return old != 0;
}

struct task_info {
    int pid;
    u64 flags;
} __attribute__((preserve_access_index));

/* The offset of flags, as the kernel's own type would place it. */
SEC("socket") int field_offset(struct __sk_buff *skb)
{
    return __builtin_preserve_field_info(((struct task_info *)0)->flags, 0 /* byte offset */);
}

/* The local type id of struct task_info. */
SEC("socket") int local_type_id(struct __sk_buff *skb)
{
    return __builtin_btf_type_id(*(struct task_info *)0, 0 /* local */);
}
