/* Syscall programs calling helpers that need no buffer: clocks, random
 * numbers, the processor and node numbers. */
typedef unsigned long long u64;
typedef unsigned int u32;

static u64 (*bpf_ktime_get_ns)(void) = (void *)5;
static u32 (*bpf_get_prandom_u32)(void) = (void *)7;
static u32 (*bpf_get_smp_processor_id)(void) = (void *)8;
static long (*bpf_get_numa_node_id)(void) = (void *)42;
static u64 (*bpf_ktime_get_boot_ns)(void) = (void *)125;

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
