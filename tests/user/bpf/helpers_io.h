/*
 * What the helper programs (helpers_progs.c) and the board check that runs
 * them (bpf_helpers_check.c) share: the record of the programs' .bss, the
 * strings and the formats of the formatting cases. Fixed-width fields only,
 * laid out alike for the BPF target and the board.
 */
#ifndef ORVEK_TESTS_USER_BPF_HELPERS_IO_H
#define ORVEK_TESTS_USER_BPF_HELPERS_IO_H

#define HELPERS_TIMER_MAGIC 0x7133d00dU
#define HELPERS_TIMER_NS 20000000ULL
/* Numbers one run of the random program draws (straight-line code, which
 * keeps the verifier's log short). */
#define HELPERS_RANDOM_DRAWS 10
/* Tail calls into the empty slot before the one into the program itself. */
#define HELPERS_EMPTY_TAIL_CALLS 33

/* A timer in an array value, typed by the object's BTF. */
struct timer_val {
    struct bpf_timer t;
    unsigned long long armed_at;
    unsigned long long fired_at;
    unsigned int fired;
    unsigned int key_seen;
    long long self_cancel; /* the callback cancelling its own timer */
};

struct helpers_io {
    /* Map helpers: the key and value the program stores, what it got. */
    unsigned int key;
    unsigned int user_key;
    unsigned long long value;
    long long arr_update, arr_update_past, arr_delete, arr_read;
    long long hash_new, hash_new_again, hash_exist, hash_read, hash_delete, hash_delete_again, hash_gone;
    long long user_read;
    /* Clock. */
    unsigned long long ktime;
    /* Number parsing: the text, its length and flags; both results. */
    char text[80];
    unsigned int text_len;
    unsigned int pad0;
    unsigned long long flags;
    long long strtol_ret, strtol_res, strtoul_ret;
    unsigned long long strtoul_res;
    /* String comparison against the constant "router". */
    char s1[16];
    unsigned int s1_size;
    unsigned int pad1;
    long long cmp;
    /* Formatting: the case, the output size, the result and the text. */
    unsigned int fmt_case;
    unsigned int out_size;
    long long fmt_ret;
    char out[160];
    /* Dynamic pointers over mem. */
    unsigned char mem[32];
    unsigned char got[8];
    unsigned char src[4];
    unsigned int pad2;
    long long dyn_from, dyn_write, dyn_read, dyn_read_past, dyn_read_end, dyn_write_flags, dyn_data_past;
    long long dyn_bad_from, dyn_bad_read, dyn_big_write;
    /* Timer: the results of the helpers, in program order. */
    long long timer_bad_clock, timer_init, timer_init_again, timer_start_early, timer_set_cb, timer_bad_start,
        timer_start;
    long long timer_restart, timer_cancel_queued, timer_cancel_idle, timer_start_cancelled;
    /* Random numbers, in the order drawn. */
    unsigned int random[HELPERS_RANDOM_DRAWS];
    /* Runs of the tail-call chain. */
    unsigned int tail_runs;
    unsigned int pad3;
};

/* The strings of the formatting cases. */
#define HELPERS_STRINGS(X)                                                                                 \
    X(word, "router")                                                                                      \
    X(empty, "")                                                                                           \
    X(longer, "a string of sixty-four bytes, longer than the small outputs..")

/* The formatting cases: index, argument count, format, arguments (S(name)
 * is a string of the list above). Both sides compile each case with the
 * arguments' C types: the program packs them into 64-bit values for
 * bpf_snprintf, the check hands them to the C library's snprintf. */
#define HELPERS_FORMATS(X, S)                                                                              \
    X(0, 1, "%d", -42)                                                                                     \
    X(1, 1, "%u", 4000000000U)                                                                             \
    X(2, 1, "%x", 0xdeadbeefU)                                                                             \
    X(3, 1, "%llx", 0x123456789abcdefULL)                                                                  \
    X(4, 1, "%c", 'R')                                                                                     \
    X(5, 1, "%s", S(word))                                                                                 \
    X(6, 2, "%5d|%-5d|", 42, -7)                                                                           \
    X(7, 1, "%08x", 0xbeefU)                                                                               \
    X(8, 2, "%+d % d", 5, 5)                                                                               \
    X(9, 1, "%lld", -9000000000LL)                                                                         \
    X(10, 1, "%llu", 18446744073709551615ULL)                                                              \
    X(11, 1, "%X", 0xabcdefU)                                                                              \
    X(12, 3, "%i %li %lu", -1, 2147483647L, 4294967295UL)                                                  \
    X(13, 2, "%-10s|%10s|", S(word), S(word))                                                              \
    X(14, 0, "%%d is 100%%")                                                                               \
    X(15, 3, "%c%c%c", 'a', 'b', 'c')                                                                      \
    X(16, 1, "%s.", S(empty))                                                                              \
    X(17, 1, "%-08lld|", -5LL)                                                                             \
    X(18, 1, "%016llx", 1ULL)                                                                              \
    X(19, 12, "%d %u %x %c %s %lld %llu %llx %X %i %ld %lx", -1, 1U, 0x10U, 'z', S(word), -1LL, 2ULL,     \
      0xfedcba9876543210ULL, 0xffU, 0, -2L, 0x7fUL)                                                      \
    X(20, 1, "[%3c]", 'x')                                                                                 \
    X(21, 2, "%s:%s", S(longer), S(longer))                                                                \
    X(22, 1, "%+lld", 7LL)                                                                                 \
    X(23, 2, "%-6x|%6X", 0xabU, 0xcdU)                                                                     \
    X(24, 0, "no conversion at all")                                                                       \
    X(25, 2, "%+u % x", 5U, 0x1fU)                                                                         \
    X(26, 2, "%05d|%-+5d|", -42, 3)                                                                        \
    X(27, 1, "%010lld", -123LL)                                                                            \
    X(28, 2, "%llX %lli", 0xabcdef0123ULL, -5LL)                                                           \
    X(29, 2, "%5c|%-3c|", 'q', 'w')                                                                        \
    X(30, 1, "%150s", S(word))                                                                             \
    X(31, 1, "%d%%", 50)                                                                                   \
    X(32, 2, "% 4d|%+04d", 7, -7)

#define HELPERS_NR_FORMATS 33

/* Past the table: strings that fill the 512-byte argument area. Nine
 * copies of the 62 bytes of str_longer: the ninth is cut to the 15
 * characters that still fit; ten: the tenth finds the area full. */
#define HELPERS_FMT_NINE 100
#define HELPERS_FMT_TEN 101

#endif
