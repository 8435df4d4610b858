/* Programs whose level-2 verification logs the board and the machine
 * compare: a static subprogram, a value spilled to the stack and filled
 * back, a branch the verifier predicts from known bounds (which makes the
 * compared registers precise), a loop the compiler keeps, and an array
 * lookup (whose map address the log shows). Sleepable syscall programs, a
 * type that has its helpers on both. */
typedef unsigned int u32;
typedef unsigned long long u64;

static u32 (*get_prandom_u32)(void) = (void *)7;
static void *(*map_lookup_elem)(void *map, const void *key) = (void *)1;

/* The "maps" section record of the object loader: type, key size, value
 * size, capacity, flags. */
struct map_def {
    u32 type, key_size, value_size, max_entries, map_flags;
};

__attribute__((section("maps"), used)) struct map_def counts = {2 /* array */, 4, 8, 4, 0};

static __attribute__((noinline)) int scale(int x)
{
    return x * 3 + 1;
}

__attribute__((section("syscall.s"), used)) int calls(void *ctx)
{
    int v = get_prandom_u32() & 15;
    return scale(v) + scale(2);
}

__attribute__((section("syscall.s"), used)) int spills(void *ctx)
{
    volatile unsigned long long limit = 20;
    unsigned long long v = get_prandom_u32() & 15;
    if (v > limit)
        return 7;
    return v;
}

__attribute__((section("syscall.s"), used)) int loop(void *ctx)
{
    u32 n = get_prandom_u32() & 3;
    u32 s = 0;
#pragma clang loop unroll(disable)
    for (u32 i = 0; i < n; i++)
        s = (s ^ i) * 5;
    return s;
}

__attribute__((section("syscall.s"), used)) int lookup(void *ctx)
{
    u32 key = get_prandom_u32() & 3;
    u64 *v = map_lookup_elem(&counts, &key);
    if (!v)
        return 0;
    return (int)(*v & 0xff);
}
