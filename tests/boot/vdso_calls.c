/*
 * Calls every entry point of the vDSO image (arch/powerpc/kernel/vdso/)
 * over a data page this program fills in, as user code calls them: the
 * clocks read from their records (sequence, multiplier, shift, carry of whole
 * seconds), the coarse clocks, resolutions, the time of day and zone, the
 * system-call map, the timebase frequency, the CPU number, the cache sync in
 * both its forms and the fall-back system calls of the clocks the image does
 * not answer. Runs under qemu-ppc and prints TAP; the exit status is the
 * number of failures.
 */
#include "user_program.h"

typedef unsigned int u32;
typedef unsigned long long u64;

extern unsigned char vdso_vvar[], vdso_image[];
long call_vdso(void *fn, long a, long b, u32 *cr);
u64 call_vdso64(void *fn, long a, long b, u32 *cr);

/* Set by the PowerPC system-call convention when a call fails; the result is then a positive error
   number. */
#define SO 0x10000000u /* CR0[SO] */

/* The data page's layout (big-endian, as the board stores it). */
struct timestamp {
    u64 sec, nsec;
};
/* The field order and sizes are a contract with the image's assembly, so a change here must match
   the offsets used there. */
struct time_data {
    u32 seq;
    int clock_mode;
    u64 cycle_last, mask;
    /* Nanoseconds are (ticks since cycle_last * mult + base nsec) >> shift. */
    u32 mult, shift;
    /* Indexed by clock id. The nsec of the coarse clocks 5 and 6 is plain; the other clocks hold
       it shifted left by the record's shift. */
    struct timestamp basetime[12];
    int tz_minuteswest, tz_dsttime;
    u32 hrtimer_res, unused;
};
struct data_page {
    u64 tb_ticks_per_sec;
    /* Starts at byte 8, the address the_other_entries expects back. 453 calls at one bit each need
       15 words. */
    u32 syscall_map[15];
    /* Brings the records to a multiple of eight: 8 + 60 + 4 = 72. */
    u32 unused;
    /* Record 0 serves all the clocks filled in here but clock 4, which is read from record 1. */
    struct time_data data[2];
};

static struct data_page *const dp = (struct data_page *)vdso_vvar;

static void *entry(unsigned long offset) { return vdso_image + offset; }

/* Byte offsets of the entry points within the image; they must follow any change to its layout. */
enum {
    GETTIMEOFDAY = 0x3d8,
    CLOCK_GETTIME = 0x424,
    CLOCK_GETTIME64 = 0x470,
    CLOCK_GETRES = 0x4bc,
    TIME = 0x508,
    GET_SYSCALL_MAP = 0x558,
    GET_TBFREQ = 0x58c,
    SYNC_DICACHE = 0x5b4,
    GETCPU = 0x620,
};

static int test_no, failures;

/* Digits are written backwards from the end of the buffer; the do-while still prints one digit for
   zero. A 32-bit value has at most ten digits, so twelve bytes are enough. */
static void put_num(unsigned long v)
{
    char buf[12];
    int i = 11;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(buf + i);
}

static void ok(int cond, const char *name)
{
    ++test_no;
    if (!cond) {
        put("not ");
        ++failures;
    }
    put("ok ");
    put_num((unsigned long)test_no);
    put(" - ");
    put(name);
    put("\n");
}

/* Reads the upper half on both sides of the lower and retries if it moved, since a carry between
   the reads would give a value off by 2^32 ticks. */
static u64 read_tb(void)
{
    u32 hi, lo, hi2;
    do {
        __asm__ __volatile__("mfspr %0, 269; mfspr %1, 268; mfspr %2, 269" : "=r"(hi), "=r"(lo), "=r"(hi2));
    } while (hi != hi2);
    return (u64)hi << 32 | lo;
}

static void fill_page(void)
{
    for (unsigned i = 0; i < sizeof(struct data_page); ++i)
        ((unsigned char *)dp)[i] = 0;
    /* Wider than 32 bits, so that losing the upper half of the result shows up. */
    dp->tb_ticks_per_sec = 0x123456789ull;
    dp->syscall_map[0] = 0x7fffbfff;
    struct time_data *r0 = &dp->data[0], *r1 = &dp->data[1];
    /* An even sequence marks a record that is not being updated. */
    r0->seq = 4;
    r0->clock_mode = 1;
    r0->mult = 0; /* the clocks are then their base times, shifted down */
    r0->shift = 3;
    /* 1.5 seconds of nanoseconds on top of 1000 s, so a reader has to carry: 1001 s and 500000000
       ns. */
    r0->basetime[0] = (struct timestamp){1000, 1500000000ull << 3};
    r0->basetime[1] = (struct timestamp){5, 7ull << 3};
    /* The largest nanosecond value that needs no carry. */
    r0->basetime[5] = (struct timestamp){999, 999999999};
    r0->basetime[6] = (struct timestamp){4, 250};
    /* Needs more than 32 bits in both fields. Three seconds carry out, giving 0x100000005 s and 1
       ns: the 32-bit call keeps 5, the 64-bit call returns upper word 1 and lower word 5. */
    r0->basetime[7] = (struct timestamp){0x100000002ull, 3000000001ull << 3};
    r0->basetime[11] = (struct timestamp){1037, 12ull << 3};
    r0->tz_minuteswest = -60;
    r0->tz_dsttime = 1;
    r0->hrtimer_res = 7;
    r1->seq = 2;
    r1->mult = 0;
    r1->shift = 5;
    r1->basetime[4] = (struct timestamp){77, 123ull << 5};
}

static int clock32(long clk, u32 *sec, u32 *nsec)
{
    /* Start values that stay in place when the call stores nothing, which fallbacks checks for. */
    u32 ts[2] = {0xdead, 0xbeef}, cr;
    long r = call_vdso(entry(CLOCK_GETTIME), clk, (long)ts, &cr);
    *sec = ts[0];
    *nsec = ts[1];
    /* Turns the flag and positive error number into a single negative one, so 22 with SO set
       becomes -22. */
    return (cr & SO) ? -(int)r : (int)r;
}

static void clocks_from_the_records(void)
{
    static const struct {
        long clk;
        u32 sec, nsec;
    } want[] = {
        {0, 1001, 500000000}, {1, 5, 7}, {4, 77, 123}, {5, 999, 999999999},
        {6, 4, 250}, {7, 5, 1}, {11, 1037, 12},
    };
    int good = 1;
    for (unsigned i = 0; i < sizeof want / sizeof want[0]; ++i) {
        u32 s, ns;
        good &= clock32(want[i].clk, &s, &ns) == 0 && s == want[i].sec && ns == want[i].nsec;
    }
    ok(good, "clock_gettime reads each clock's record, shifted and carried");

    /* Filled with ones so that the zero expected in the upper nanosecond word must have been
       stored by the call. */
    u32 ts[4] = {1, 1, 1, 1}, cr;
    long r = call_vdso(entry(CLOCK_GETTIME64), 7, (long)ts, &cr);
    ok(r == 0 && !(cr & SO) && ts[0] == 1 && ts[1] == 5 && ts[2] == 0 && ts[3] == 1,
       "clock_gettime64 keeps the upper seconds and widens the nanoseconds");
}

static void timebase_delta(void)
{
    struct time_data *r0 = &dp->data[0];
    r0->shift = 3;
    /* With a shift of 3, 8 >> 3 adds 1 ns for each tick. */
    r0->mult = 8; /* one nanosecond per tick */
    /* Taken before the call, with t1 after it, so the delta the image sees lies between 0 and t1 -
       t0. */
    u64 t0 = read_tb();
    r0->cycle_last = t0;
    u32 s, ns;
    int r = clock32(1, &s, &ns);
    u64 t1 = read_tb();
    ok(r == 0 && s == 5 && ns >= 7 && ns <= 7 + (u32)(t1 - t0), "the timebase delta times the multiplier is added");

    /* A delta that carries past a second, from a base just below one. */
    r0->basetime[1] = (struct timestamp){5, 999999990ull << 3};
    /* Starting 20 ticks back gives at least 999999990 + 20 = 1000000010 ns, which is one more
       second and 10 ns or above. */
    r0->cycle_last = read_tb() - 20;
    r = clock32(1, &s, &ns);
    ok(r == 0 && s == 6 && ns >= 10 && ns < 1000000, "whole seconds carry out of the nanoseconds");
    /* Back to fixed clocks: the later gettimeofday check expects exact microseconds, which a
       running delta would spoil. */
    r0->mult = 0;
    r0->cycle_last = 0;
    r0->basetime[1] = (struct timestamp){5, 7ull << 3};
}

static void fallbacks(void)
{
    u32 s, ns, cr;
    ok(clock32(16, &s, &ns) == -22 && s == 0xdead, "an unknown clock goes to the system call (-EINVAL)");
    ok(clock32(0x40000000, &s, &ns) == -22, "a large clock id goes to the system call");
    /* 1001 would be the realtime clock's seconds from the page, so another value shows that the
       page was not used. */
    ok(clock32(2, &s, &ns) == 0 && s != 1001, "the process CPU clock comes from the system call");
    u32 ts[4];
    long r = call_vdso(entry(CLOCK_GETTIME64), 16, (long)ts, &cr);
    /* Called without clock32, so the error is seen raw: positive 22 with SO set. */
    ok(r == 22 && (cr & SO), "clock_gettime64 falls back too");
    /* The emulator's own answer differs from the page's resolution. */
    u32 res[2] = {9, 9};
    r = call_vdso(entry(CLOCK_GETRES), 2, (long)res, &cr);
    ok(r == 0 && !(cr & SO) && res[0] == 0 && res[1] != 7, "clock_getres of the process CPU clock falls back");
}

static void resolution_time_and_zone(void)
{
    u32 res[2] = {9, 9}, cr;
    long r = call_vdso(entry(CLOCK_GETRES), 1, (long)res, &cr);
    int good = r == 0 && !(cr & SO) && res[0] == 0 && res[1] == 7;
    r = call_vdso(entry(CLOCK_GETRES), 6, (long)res, &cr);
    good &= r == 0 && res[0] == 0 && res[1] == 10000000;
    /* A null result pointer is allowed and still succeeds. */
    good &= call_vdso(entry(CLOCK_GETRES), 0, 0, &cr) == 0;
    ok(good, "clock_getres: the record's resolution, 10 ms for the coarse clocks");

    u32 tv[2] = {0, 0};
    int tz[2] = {0, 0};
    r = call_vdso(entry(GETTIMEOFDAY), (long)tv, (long)tz, &cr);
    /* The carried 500000000 ns divided by 1000 gives 500000 microseconds. */
    ok(r == 0 && !(cr & SO) && tv[0] == 1001 && tv[1] == 500000 && tz[0] == -60 && tz[1] == 1,
       "gettimeofday: microseconds and the zone");
    ok(call_vdso(entry(GETTIMEOFDAY), 0, 0, &cr) == 0, "gettimeofday with neither pointer");

    u32 t = 0;
    r = call_vdso(entry(TIME), (long)&t, 0, &cr);
    /* 1000 and not 1001: the 1.5 seconds held in the nanosecond field are not carried here. */
    ok(r == 1000 && t == 1000 && !(cr & SO), "time: the realtime base seconds, stored and returned");
    ok(call_vdso(entry(TIME), 0, 0, &cr) == 1000, "time without a pointer");
}

static void the_other_entries(void)
{
    u32 count = 0, cr;
    long r = call_vdso(entry(GET_SYSCALL_MAP), (long)&count, 0, &cr);
    ok(r == (long)(vdso_vvar + 8) && count == 453 && !(cr & SO), "get_syscall_map: the map and the call count");
    ok(call_vdso(entry(GET_SYSCALL_MAP), 0, 0, &cr) == (long)(vdso_vvar + 8), "get_syscall_map without a count");
    ok(call_vdso64(entry(GET_TBFREQ), 0, 0, &cr) == 0x123456789ull && !(cr & SO), "get_tbfreq: 64 bits");

    /* Start at 7 so that the zeros must come from the call. */
    u32 cpu = 7, node = 7;
    r = call_vdso(entry(GETCPU), (long)&cpu, (long)&node, &cr);
    ok(r == 0 && cpu == 0 && node == 0 && call_vdso(entry(GETCPU), 0, 0, &cr) == 0, "getcpu: CPU 0, node 0");

    static unsigned char lines[256] __attribute__((aligned(32)));
    /* Both ends lie inside a cache line, so the range is not line-aligned. */
    r = call_vdso(entry(SYNC_DICACHE), (long)(lines + 3), (long)(lines + 200), &cr);
    int good = r == 0 && !(cr & SO);
    /* As patched on a CPU without a coherent instruction cache. */
    u32 *site = (u32 *)entry(SYNC_DICACHE);
    /* Kept so that the first instruction can be put back after the patched form has run. */
    u32 built = *site;
    *site = 0x60000000;
    /* Writes the changed instruction out to memory and drops the stale copy from the instruction
       cache; without this the old one could still run. */
    __asm__ __volatile__("dcbst 0,%0; sync; icbi 0,%0; isync" ::"r"(site) : "memory");
    r = call_vdso(entry(SYNC_DICACHE), (long)(lines + 3), (long)(lines + 200), &cr);
    good &= r == 0 && !(cr & SO);
    /* An empty range must also return 0. */
    good &= call_vdso(entry(SYNC_DICACHE), (long)(lines + 64), (long)(lines + 64), &cr) == 0;
    *site = built;
    __asm__ __volatile__("dcbst 0,%0; sync; icbi 0,%0; isync" ::"r"(site) : "memory");
    /* Primary opcode 18 is an unconditional branch, so this confirms that the no-op replaced a
       branch and the second run took the other path. */
    ok(good && (built >> 26) == 18, "sync_dicache in both its forms returns 0");
}

void _start(void)
{
    put("TAP version 13\n");
    /* Must come before the checks, which all rely on this page. */
    fill_page();
    clocks_from_the_records();
    timebase_delta();
    fallbacks();
    resolution_time_and_zone();
    the_other_entries();
    /* The plan comes last because the number of checks is known only after they have run; TAP
       allows it there. */
    put("1..");
    put_num((unsigned long)test_no);
    put("\n");
    sys_call3(1, failures, 0, 0);
    /* The exit call does not return, and _start has no caller to go back to. */
    for (;;) {
    }
}
