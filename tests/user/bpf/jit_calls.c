/* Programs of several functions for the JIT's subprogram check: calls
 * between non-inlined functions that each keep values on their own stack,
 * a bpf_loop callback, and for_each_map_elem callbacks over an array and
 * a hash. Syscall programs: the context is the test run's input record. */
#include "bpf_prog.h"

struct args {
    int a;
    int b;
    unsigned int n;
};

static long (*bpf_loop)(unsigned int nr_loops, void* callback_fn, void* callback_ctx,
                        unsigned long long flags) = (void*)BPF_FUNC_loop;
static long (*bpf_for_each_map_elem)(void* map, void* callback_fn, void* callback_ctx,
                                     unsigned long long flags) = (void*)BPF_FUNC_for_each_map_elem;

struct bpf_map_def SEC("maps") squares = {BPF_MAP_TYPE_ARRAY, 4, 8, 8, 0};
struct bpf_map_def SEC("maps") weights = {BPF_MAP_TYPE_HASH, 4, 8, 16, 0};

static __attribute__((noinline)) int leaf(int a)
{
    /* Volatile forces real stack stores; without it the function would fold to 3 * a + 42 and keep
       nothing in its frame. */
    volatile int buf[4];
    for (int i = 0; i < 4; i++)
        buf[i] = a + i * 7;
    return buf[0] + buf[3] * 2;
}

static __attribute__((noinline)) int middle(int a, int b)
{
    volatile long long s[3];
    s[0] = a;
    s[1] = (long long)b << 20;
    s[2] = leaf(a ^ b);
    /* The shifts leave b * 4. For a = 1, b = 2 this is 3 + 8 + leaf(3), 51, so 62. */
    return (int)(s[0] * 3 + (s[1] >> 18) + s[2]);
}

SEC("syscall") int calls(struct args* ctx)
{
    volatile int k[2];
    k[0] = ctx->a;
    k[1] = ctx->b;
    /* k[1] is read again after middle returns, so a callee that overwrote this frame would change
       the result. */
    return middle(k[0], k[1]) - leaf(k[1]) * 5;
}

struct loop_ctx {
    long long sum;
    int stop;
};

static int loop_body(unsigned int i, void* data)
{
    struct loop_ctx* c = data;
    c->sum += (long long)i * i + 1;
    /* A return of 1 ends bpf_loop, after this index has already been added to the sum. */
    return (int)i == c->stop;
}

SEC("syscall") int loop(struct args* ctx)
{
    struct loop_ctx c = {0, ctx->b};
    long done = bpf_loop(ctx->n, loop_body, &c, 0);
    /* The stopping pass counts in done: n = 5, b = 2 adds 1 + 2 + 5 and returns 8 * 16 + 3 = 131. */
    return (int)(c.sum * 16 + done);
}

struct each_ctx {
    long long sum;
    unsigned int seen;
};

static long array_body(void* map, unsigned int* key, long long* value, struct each_ctx* c)
{
    /* The key + 1 weight lets slot 0 count and ties each value to its slot. */
    c->sum += *value * (*key + 1);
    c->seen++;
    return 0;
}

SEC("syscall") int each_array(struct args* ctx)
{
    struct each_ctx c = {ctx->a, 0};
    long n = bpf_for_each_map_elem(&squares, array_body, &c, 0);
    return (int)(c.sum * 64 + c.seen * 8 + n);
}

static long hash_body(void* map, unsigned int* key, long long* value, struct each_ctx* c)
{
    /* The XOR is taken per entry before adding, so the hash's visiting order does not matter. */
    c->sum += *value ^ *key;
    c->seen++;
    return 0;
}

SEC("syscall") int each_hash(struct args* ctx)
{
    struct each_ctx c = {ctx->b, 0};
    long n = bpf_for_each_map_elem(&weights, hash_body, &c, 0);
    /* An empty map leaves b * 64. */
    return (int)(c.sum * 64 + c.seen * 8 + n);
}
