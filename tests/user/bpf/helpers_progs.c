/* Programs, sleepable syscall ones but for one, that call the generic helpers for bpf_helpers_check.c:
 * the map helpers on an array and a hash, the clock, number parsing and
 * string comparison, formatted output, a spin-locked counter, a timer,
 * dynamic pointers over a buffer of the data section and random numbers,
 * and a socket filter that chains tail calls. Inputs and results go
 * through the record of helpers_io.h in .bss. */
#include "bpf_prog.h"
#include "helpers_io.h"

static long (*bpf_spin_lock)(struct bpf_spin_lock* lock) = (void*)BPF_FUNC_spin_lock;
static long (*bpf_spin_unlock)(struct bpf_spin_lock* lock) = (void*)BPF_FUNC_spin_unlock;
static long (*bpf_strtol)(const char* buf, unsigned long len, unsigned long long flags,
                          long long* res) = (void*)BPF_FUNC_strtol;
static long (*bpf_strtoul)(const char* buf, unsigned long len, unsigned long long flags,
                           unsigned long long* res) = (void*)BPF_FUNC_strtoul;
static long (*bpf_strncmp)(const char* s1, unsigned int s1_size, const char* s2) = (void*)BPF_FUNC_strncmp;
static long (*bpf_snprintf)(char* out, unsigned int out_size, const char* fmt, const unsigned long long* data,
                            unsigned int data_len) = (void*)BPF_FUNC_snprintf;
static long (*bpf_timer_init)(struct bpf_timer* t, void* map, unsigned long long flags) = (void*)BPF_FUNC_timer_init;
static long (*bpf_timer_set_callback)(struct bpf_timer* t, void* cb) = (void*)BPF_FUNC_timer_set_callback;
static long (*bpf_timer_start)(struct bpf_timer* t, unsigned long long ns,
                               unsigned long long flags) = (void*)BPF_FUNC_timer_start;
static long (*bpf_timer_cancel)(struct bpf_timer* t) = (void*)BPF_FUNC_timer_cancel;
static long (*bpf_dynptr_from_mem)(void* data, unsigned int size, unsigned long long flags,
                                   struct bpf_dynptr* d) = (void*)BPF_FUNC_dynptr_from_mem;
static long (*bpf_dynptr_read)(void* dst, unsigned int len, const struct bpf_dynptr* d, unsigned int off,
                               unsigned long long flags) = (void*)BPF_FUNC_dynptr_read;
static long (*bpf_dynptr_write)(const struct bpf_dynptr* d, unsigned int off, void* src, unsigned int len,
                                unsigned long long flags) = (void*)BPF_FUNC_dynptr_write;
static void* (*bpf_dynptr_data)(const struct bpf_dynptr* d, unsigned int off, unsigned int len) =
    (void*)BPF_FUNC_dynptr_data;

struct bpf_map_def SEC("maps") arr = {BPF_MAP_TYPE_ARRAY, 4, 8, 4, 0};
struct bpf_map_def SEC("maps") hsh = {BPF_MAP_TYPE_HASH, 4, 8, 8, 0};
/* The tail-call chain: the check puts tail_chain in slot 0; slot 1 stays
 * empty. */
struct bpf_map_def SEC("maps") chain = {BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2, 0};
/* Its value type (struct timer_val) is given at creation by the check. */
struct bpf_map_def SEC("maps") timers = {BPF_MAP_TYPE_ARRAY, 4, sizeof(struct timer_val), 1, 0};

struct helpers_io io;

/* The lock and its counter: a section of their own, so that the map's
 * value is just these two and a locked lookup copies the counter. */
SEC(".bss.lock") struct bpf_spin_lock lock;
SEC(".bss.lock") unsigned int locked_count;

const char router[] = "router";

#define STRING(name, text) const char str_##name[] = text;
HELPERS_STRINGS(STRING)
#define FORMAT(i, n, f, ...) const char fmt_##i[] = f;
HELPERS_FORMATS(FORMAT, _)
const char fmt_nine[] = "%s%s%s%s%s%s%s%s%s";
const char fmt_ten[] = "%s%s%s%s%s%s%s%s%s%s";

SEC("syscall.s") int map_ops(void* ctx)
{
    unsigned int k = io.key, past = 4, user = io.user_key;
    unsigned long long v = io.value, w = io.value + 1;
    unsigned long long* p;

    io.arr_update = bpf_map_update_elem(&arr, &k, &v, BPF_ANY);
    io.arr_update_past = bpf_map_update_elem(&arr, &past, &v, BPF_ANY);
    io.arr_delete = bpf_map_delete_elem(&arr, &k);
    p = bpf_map_lookup_elem(&arr, &k);
    io.arr_read = p ? (long long)*p : -1;

    io.hash_new = bpf_map_update_elem(&hsh, &k, &v, BPF_NOEXIST);
    io.hash_new_again = bpf_map_update_elem(&hsh, &k, &v, BPF_NOEXIST);
    io.hash_exist = bpf_map_update_elem(&hsh, &k, &w, BPF_EXIST);
    p = bpf_map_lookup_elem(&hsh, &k);
    io.hash_read = p ? (long long)*p : -1;
    io.hash_delete = bpf_map_delete_elem(&hsh, &k);
    io.hash_delete_again = bpf_map_delete_elem(&hsh, &k);
    io.hash_gone = bpf_map_lookup_elem(&hsh, &k) == 0;
    p = bpf_map_lookup_elem(&hsh, &user);
    io.user_read = p ? (long long)*p : -1;
    if (p)
        *p += 1;
    return 0;
}

SEC("syscall.s") int clock(void* ctx)
{
    io.ktime = bpf_ktime_get_ns();
    return 0;
}

SEC("syscall.s") int parse(void* ctx)
{
    unsigned int len = io.text_len;
    long long res = 0x5555;
    unsigned long long ures = 0x5555;

    if (len < 1)
        len = 1;
    if (len > sizeof io.text)
        len = sizeof io.text;
    io.strtol_ret = bpf_strtol(io.text, len, io.flags, &res);
    io.strtol_res = res;
    io.strtoul_ret = bpf_strtoul(io.text, len, io.flags, &ures);
    io.strtoul_res = ures;
    return 0;
}

SEC("syscall.s") int compare(void* ctx)
{
    unsigned int n = io.s1_size;

    if (n < 1)
        n = 1;
    if (n > sizeof io.s1)
        n = sizeof io.s1;
    io.cmp = bpf_strncmp(io.s1, n, router);
    return 0;
}

/* A string's address as an argument, hidden from constant folding: the
 * arguments are then stored one by one and never copied from a constant
 * block, which would hold the address as data the loader does not
 * relocate. */
static __attribute__((always_inline)) unsigned long long addr_of(const char* s)
{
    unsigned long long v = (unsigned long)s;
    asm volatile("" : "+r"(v));
    return v;
}
#define ARG_STRING(name) addr_of(str_##name)
#define FORMAT_CASE(i, n, f, ...)                                                                          \
    case i: {                                                                                              \
        unsigned long long a[12] = {__VA_ARGS__};                                                          \
        io.fmt_ret = bpf_snprintf(io.out, size, fmt_##i, (n) ? a : 0, (n) * 8);                            \
        break;                                                                                             \
    }

SEC("syscall.s") int format(void* ctx)
{
    unsigned int size = io.out_size;

    if (size > sizeof io.out)
        size = sizeof io.out;
    switch (io.fmt_case) {
        HELPERS_FORMATS(FORMAT_CASE, ARG_STRING)
    case HELPERS_FMT_NINE: {
        unsigned long long s = addr_of(str_longer), a[9] = {s, s, s, s, s, s, s, s, s};
        io.fmt_ret = bpf_snprintf(io.out, size, fmt_nine, a, sizeof a);
        break;
    }
    case HELPERS_FMT_TEN: {
        unsigned long long s = addr_of(str_longer), a[10] = {s, s, s, s, s, s, s, s, s, s};
        io.fmt_ret = bpf_snprintf(io.out, size, fmt_ten, a, sizeof a);
        break;
    }
    default:
        io.fmt_ret = -1000;
    }
    return 0;
}

SEC("syscall.s") int count_locked(void* ctx)
{
    bpf_spin_lock(&lock);
    locked_count++;
    bpf_spin_unlock(&lock);
    return 0;
}

static int timer_fired(void* map, int* key, struct timer_val* v)
{
    v->fired_at = bpf_ktime_get_ns();
    v->key_seen = *key;
    v->self_cancel = bpf_timer_cancel(&v->t);
    v->fired = HELPERS_TIMER_MAGIC;
    return 0;
}

SEC("syscall.s") int arm_timer(void* ctx)
{
    unsigned int k = 0;
    struct timer_val* v = bpf_map_lookup_elem(&timers, &k);

    if (!v)
        return 1;
    io.timer_bad_clock = bpf_timer_init(&v->t, &timers, 2);
    io.timer_init = bpf_timer_init(&v->t, &timers, 1);
    io.timer_init_again = bpf_timer_init(&v->t, &timers, 1);
    io.timer_start_early = bpf_timer_start(&v->t, HELPERS_TIMER_NS, 0);
    io.timer_set_cb = bpf_timer_set_callback(&v->t, timer_fired);
    io.timer_bad_start = bpf_timer_start(&v->t, HELPERS_TIMER_NS, 2);
    v->armed_at = bpf_ktime_get_ns();
    io.timer_start = bpf_timer_start(&v->t, HELPERS_TIMER_NS, 0);
    return 0;
}

/* After the expiry: started again for a second, then cancelled while
 * queued and again while idle; the cancel dropped the callback. */
SEC("syscall.s") int cancel_timer(void* ctx)
{
    unsigned int k = 0;
    struct timer_val* v = bpf_map_lookup_elem(&timers, &k);

    if (!v)
        return 1;
    io.timer_restart = bpf_timer_start(&v->t, 1000000000ULL, 0);
    io.timer_cancel_queued = bpf_timer_cancel(&v->t);
    io.timer_cancel_idle = bpf_timer_cancel(&v->t);
    io.timer_start_cancelled = bpf_timer_start(&v->t, HELPERS_TIMER_NS, 0);
    return 0;
}

SEC("syscall.s") int dynptr(void* ctx)
{
    struct bpf_dynptr d, bad;
    unsigned char tail[4];
    unsigned int* p;

    io.dyn_from = bpf_dynptr_from_mem(io.mem, sizeof io.mem, 0, &d);
    io.dyn_write = bpf_dynptr_write(&d, 4, io.src, sizeof io.src, 0);
    io.dyn_read = bpf_dynptr_read(io.got, sizeof io.got, &d, 2, 0);
    io.dyn_read_past = bpf_dynptr_read(tail, sizeof tail, &d, 30, 0);
    io.dyn_read_end = bpf_dynptr_read(tail, 0, &d, 32, 0);
    io.dyn_write_flags = bpf_dynptr_write(&d, 0, io.src, sizeof io.src, 1);
    io.dyn_big_write = bpf_dynptr_write(&d, 29, io.src, sizeof io.src, 0);
    p = bpf_dynptr_data(&d, 28, 4);
    if (p)
        *p = 0xa1b2c3d4;
    io.dyn_data_past = bpf_dynptr_data(&d, 29, 4) != 0;
    io.dyn_bad_from = bpf_dynptr_from_mem(io.mem, sizeof io.mem, 1, &bad);
    io.dyn_bad_read = bpf_dynptr_read(tail, sizeof tail, &bad, 0, 0);
    return 0;
}

SEC("syscall.s") int draw_random(void* ctx)
{
#pragma unroll
    for (unsigned int i = 0; i < HELPERS_RANDOM_DRAWS; i++)
        io.random[i] = bpf_get_prandom_u32();
    return 0;
}

/* Counts its runs, calls the empty slot 33 times and then itself: a socket
 * filter, as sleepable programs may not use program arrays. */
SEC("socket") int tail_chain(struct __sk_buff* ctx)
{
    io.tail_runs++;
#pragma unroll
    for (int i = 0; i < HELPERS_EMPTY_TAIL_CALLS; i++)
        bpf_tail_call(ctx, &chain, 1);
    bpf_tail_call(ctx, &chain, 0);
    return 0;
}
