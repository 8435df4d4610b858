/* Programs whose instructions the printer tests read back: helper and
 * subprogram calls, a map reference, atomics, sign-extending loads, byte
 * swaps and a loop. */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short u16;

/* A helper is called through a constant pointer whose value is the helper's number, so this call
   compiles to a call instruction with immediate 1. */
static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)1;
static u64 (*bpf_ktime_get_ns)(void) = (void *)5;
static long (*bpf_tail_call)(void *ctx, void *map, u32 index) = (void *)12;

struct {
    int type;
    int max_entries;
} table __attribute__((section(".maps"), used));

static __attribute__((noinline)) int mix(int x, int y)
{
    return ((x * 7) ^ (y >> 3)) | (x % 5);
}

__attribute__((section("tc"), used)) int lookups(void *ctx)
{
    int key = (int)(long)ctx;
    long *v = bpf_map_lookup_elem(&table, &key);
    if (!v)
        return mix(key, 2);
    /* The add works on 8 bytes and the or on 4, giving atomics of both widths. The last two use
       the old value: the exchange stores back what the compare-and-swap returned. */
    __sync_fetch_and_add(v, 1);
    __sync_fetch_and_or((int *)v, 4);
    long old = __sync_val_compare_and_swap(v, 3, 9);
    long prev = __sync_lock_test_and_set(v, old);
    bpf_tail_call(ctx, &table, 0);
    return (int)(prev + bpf_ktime_get_ns());
}

__attribute__((section("tc"), used)) int widths(signed char *p)
{
    short s = *(short *)(p + 2);
    int i = *(int *)(p + 4);
    u64 big = __builtin_bswap64(*(u64 *)(p + 8));
    u16 h = __builtin_bswap16(*(u16 *)p);
    /* s | 1 is odd and so never zero, which keeps both divisions defined: s = 0 divides by 1, s =
       -2 by -1. */
    long q = (long)p[1] / (long)(s | 1);
    int r = i % (s | 1);
    return (int)(big >> 40) + h + (int)q + r + p[0] + (signed char)i;
}

__attribute__((section("tc"), used)) int loop(u32 *arr)
{
    u32 s = 0;
#pragma clang loop unroll(disable)
    for (int i = 0; i < 16; i++) {
        if (arr[i] > 1000)
            break;
        s += arr[i] << (i & 7);
    }
    return (int)s - (int)(arr[20] >> 2);
}
