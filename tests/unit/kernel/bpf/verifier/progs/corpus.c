/* Programs for the checks before the walk: subprograms (static and
 * global), a callback passed to bpf_loop, and a loop the compiler keeps.
 * Each program section is one program; the functions in .text are its
 * subprograms. With CORPUS_NO_CALLBACK the callback program is left out,
 * for loaders that take no function references. */
typedef unsigned long long u64;
typedef unsigned int u32;


static __attribute__((noinline)) int scale(int x)
{
    return x * 3 + 1;
}

__attribute__((noinline)) int global_add(int a, int b)
{
    return a + scale(b);
}

#ifndef CORPUS_NO_CALLBACK
static long (*bpf_loop)(u32 nr, void *cb, void *ctx, u64 flags) = (void *)181;

static int add_index(u32 i, void *ctx)
{
    *(int *)ctx += i;
    return 0;
}

#endif

__attribute__((section("tc"), used)) int subprogs(void *ctx)
{
    int v = (int)(long)ctx;
    return scale(v) + global_add(v, 2);
}

#ifndef CORPUS_NO_CALLBACK
__attribute__((section("tc"), used)) int callback(void *ctx)
{
    int s = (int)(long)ctx;
    bpf_loop(10, add_index, &s, 0);
    return s;
}
#endif

__attribute__((section("tc"), used)) int loop(void *ctx)
{
    /* The count from the packet's length (the first word of a traffic
     * control program's context), bounded so that the walk ends; the
     * shift keeps the compiler from summing the loop in closed form. */
    int n = (int)(((volatile u32 *)ctx)[0] & 15);
    int s = 0;
#pragma clang loop unroll(disable)
    for (int i = 0; i < n; i++)
        s ^= s >> 1, s += i * i;
    return s;
}
