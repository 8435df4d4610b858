/* Syscall programs calling helpers of the generic set: clocks, random
 * numbers, the processor and node numbers; a number parsed from a stack
 * buffer into a stack word, and a loop whose callback counts in its
 * caller's stack. */
typedef unsigned long long u64;
typedef unsigned int u32;

static u64 (*bpf_ktime_get_ns)(void) = (void *)5;
static u32 (*bpf_get_prandom_u32)(void) = (void *)7;
static u32 (*bpf_get_smp_processor_id)(void) = (void *)8;
static long (*bpf_get_numa_node_id)(void) = (void *)42;
static u64 (*bpf_ktime_get_boot_ns)(void) = (void *)125;
static long (*bpf_strtol)(const char *buf, unsigned long buf_len, u64 flags, long *res) = (void *)105;
static long (*bpf_loop)(u32 nr_loops, void *callback_fn, void *callback_ctx, u64 flags) = (void *)181;

__attribute__((section("syscall"), used)) int elapsed(void *ctx)
{
    u64 start = bpf_ktime_get_ns();
    u64 end = bpf_ktime_get_boot_ns();
    return end - start > 1000000 ? 1 : 0;
}

__attribute__((section("syscall"), used)) int pick(void *ctx)
{
    u32 r = bpf_get_prandom_u32();
    if (r % 3 == 0)
        return 2;
    return r & 1;
}

__attribute__((section("syscall"), used)) int placement(void *ctx)
{
    return (int)bpf_get_smp_processor_id() * 16 + (int)bpf_get_numa_node_id();
}

__attribute__((section("syscall"), used)) int parse(void *ctx)
{
    /* "1234" and its terminator, built in a register so that no data
     * section is needed. */
    u64 text = 0x34333231;
    long v = 0;
    if (bpf_strtol((const char *)&text, sizeof(text), 10, &v) < 0)
        return 0;
    return (int)v;
}

static long count_round(u32 index, void *ctx)
{
    *(u64 *)ctx += index;
    return 0;
}

__attribute__((section("syscall"), used)) int rounds(void *ctx)
{
    u64 sum = 0;
    bpf_loop(4, count_round, &sum, 0);
    return (int)sum;
}
