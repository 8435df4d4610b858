/* Programs of the memory-access check (bpf_access_check.c): packet bytes
 * behind range checks (fixed and variable offsets), map values after their
 * lookups (a variable index, a write, a walk of the whole value), stack
 * buffers handed to helpers (packet bytes copied in, keys and values of a
 * hash), a hash value under its spin lock and a timer in an array value.
 * The value types of the "locked" and "timers" maps come from this
 * object's BTF: the check gives them to the maps it creates. */
#include "bpf_prog.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

static long (*bpf_skb_load_bytes)(const void *skb, u32 off, void *to, u32 len) = (void *)BPF_FUNC_skb_load_bytes;
static long (*bpf_spin_lock)(struct bpf_spin_lock *lock) = (void *)BPF_FUNC_spin_lock;
static long (*bpf_spin_unlock)(struct bpf_spin_lock *lock) = (void *)BPF_FUNC_spin_unlock;
static long (*bpf_timer_init)(struct bpf_timer *timer, void *map, u64 flags) = (void *)BPF_FUNC_timer_init;
static long (*bpf_timer_set_callback)(struct bpf_timer *timer, void *fn) = (void *)BPF_FUNC_timer_set_callback;
static long (*bpf_timer_start)(struct bpf_timer *timer, u64 nsecs, u64 flags) = (void *)BPF_FUNC_timer_start;

/* The input record of the syscall programs. */
struct args {
    u32 key;
    u32 idx;
    u64 val;
};

struct pair {
    u64 a;
    u64 b;
};

struct locked_val {
    u32 count;
    struct bpf_spin_lock lock;
    u64 sum;
};

struct timer_val {
    struct bpf_timer t;
    u64 fired;
};

/* Keeps the lock's value type in the BTF (the programs name it only in
 * locals, which leave no type behind). */
struct locked_val *locked_val_type;

struct bpf_map_def SEC("maps") vals = {BPF_MAP_TYPE_ARRAY, 4, 64, 4, 0};
struct bpf_map_def SEC("maps") pairs = {BPF_MAP_TYPE_HASH, 8, sizeof(struct pair), 8, 0};
struct bpf_map_def SEC("maps") locked = {BPF_MAP_TYPE_HASH, 4, sizeof(struct locked_val), 4, 0};
struct bpf_map_def SEC("maps") timers = {BPF_MAP_TYPE_ARRAY, 4, sizeof(struct timer_val), 2, 0};

/* The Ethernet type, plus for IPv4 the protocol byte and the 16-bit word at
 * bytes 2-3 behind the header of its own length: the check's model
 * computes the same. Too short a frame answers -1, a header length out of
 * 20..60 -2, a frame ending inside the transport word -3. */
SEC("tc") int pkt_sum(struct __sk_buff *skb)
{
    u8 *d = (u8 *)(long)skb->data;
    u8 *end = (u8 *)(long)skb->data_end;
    if (d + 14 > end)
        return -1;
    u32 r = ((u32)d[12] << 8) | d[13];
    if (r != 0x0800)
        return (int)(r << 4);
    if (d + 34 > end)
        return -1;
    r += d[23];
    u32 ihl = (d[14] & 15) * 4;
    if (ihl < 20 || ihl > 60)
        return -2;
    u8 *l4 = d + 14 + ihl;
    if (l4 + 4 > end)
        return -3;
    r += ((u32)l4[2] << 8) | l4[3];
    return (int)r;
}

/* Adds val to word idx of the value at key, then answers the value's words
 * weighted by their position, folded to 32 bits: -1 for no value, -2 for
 * an index past the value. */
SEC("syscall.s") int value_walk(struct args *a)
{
    u32 key = a->key;
    u64 *v = bpf_map_lookup_elem(&vals, &key);
    if (!v)
        return -1;
    u32 i = a->idx;
    if (i >= 8)
        return -2;
    v[i] += a->val;
    u64 s = 0;
#pragma clang loop unroll(full)
    for (int k = 0; k < 8; k++)
        s += v[k] * (k + 1);
    return (int)(s ^ (s >> 32));
}

/* Sixteen packet bytes from offset 14 copied to a stack buffer, hashed;
 * the first eight as key and the hash and the last eight as value stored
 * in "pairs", read back: the hash plus the value's second word's low
 * half, or -1 when the copy fails, -2 when the store or the lookup does. */
SEC("tc") int stack_copy(struct __sk_buff *skb)
{
    u8 buf[16];
    if (bpf_skb_load_bytes(skb, 14, buf, sizeof buf))
        return -1;
    u32 h = 0;
#pragma clang loop unroll(full)
    for (int i = 0; i < 16; i++)
        h = h * 31 + buf[i];
    u64 key = 0, last = 0;
#pragma clang loop unroll(full)
    for (int i = 0; i < 8; i++) {
        key = (key << 8) | buf[i];
        last = (last << 8) | buf[8 + i];
    }
    struct pair p = {.a = h, .b = last};
    if (bpf_map_update_elem(&pairs, &key, &p, 0))
        return -2;
    struct pair *got = bpf_map_lookup_elem(&pairs, &key);
    if (!got)
        return -2;
    return (int)(got->a + (u32)got->b);
}

/* The value at key (made with count 100 when missing) counts a call and
 * adds val under its lock: the count after this call, or -1. */
SEC("syscall.s") int locked_add(struct args *a)
{
    u32 key = a->key;
    struct locked_val *v = bpf_map_lookup_elem(&locked, &key);
    if (!v) {
        struct locked_val init = {.count = 100};
        bpf_map_update_elem(&locked, &key, &init, BPF_NOEXIST);
        v = bpf_map_lookup_elem(&locked, &key);
        if (!v)
            return -1;
    }
    bpf_spin_lock(&v->lock);
    v->count++;
    v->sum += a->val;
    u32 c = v->count;
    bpf_spin_unlock(&v->lock);
    return (int)c;
}

static int timer_fired(void *map, u32 *key, struct timer_val *v)
{
    v->fired += *key + 1;
    return 0;
}

/* Arms the timer of element mark & 1 for a millisecond: its callback adds
 * the key plus one to the element's fired word. Answers key + 10, or -1. */
SEC("tc") int arm_timer(struct __sk_buff *skb)
{
    u32 key = skb->mark & 1;
    struct timer_val *v = bpf_map_lookup_elem(&timers, &key);
    if (!v)
        return -1;
    bpf_timer_init(&v->t, &timers, 1 /* monotonic */);
    bpf_timer_set_callback(&v->t, timer_fired);
    bpf_timer_start(&v->t, 1000000, 0);
    return (int)key + 10;
}
