/*
 * Run as /init: the generic helpers of BPF programs on the board (TAP).
 * The syscall programs of /helpers.o (bpf/helpers_progs.c, clang bpfeb) are
 * loaded by the object loader and run by BPF_PROG_TEST_RUN, their inputs
 * and results in the record of bpf/helpers_io.h in .bss: the map helpers on
 * an array and a hash; the monotonic clock between two clock_gettime
 * calls; bpf_strtol and bpf_strtoul on a table of texts against the
 * parser's rules (and the C library's strtol and strtoul where the two
 * agree); bpf_strncmp; bpf_snprintf on a table of formats against the C
 * library's snprintf of the same arguments, whole and truncated; a counter
 * under a spin lock read with locked lookups; a timer whose callback writes
 * its value 20 ms later and its cancels; dynamic pointers over a buffer;
 * random numbers, each of whose bits must follow a linear recurrence of
 * degree 113 at most, as those of the seeded generator behind the helper
 * (LFSR113) do. All of that with the JIT on, then again with the
 * interpreter (one test point), which refuses the timer's callback. With
 * each engine a program that tail-calls an empty slot 33 times and then
 * itself: the JIT counts only the calls it takes and runs it 34 times, the
 * interpreter counts every call that reaches a slot and runs it once.
 * Then formats the checker refuses at load (/helpers_bad_formats.o), the
 * refusal of struct_ops maps (the kernel has no BTF of its own), and last, as
 * nobody with unprivileged loads allowed, the administrative and
 * monitoring helpers refused at load by name.
 */
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "helpers_io.h"
#include "tap.h"

#define ENOTSUPP_KERNEL 524

static struct bpf_elf_obj obj;

/* bpf() with the result as the loader wants it: -errno on failure. */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx);

static long bpf(int cmd, bpf_attr *attr) { return sys_bpf(cmd, attr, sizeof *attr, 0); }

/* ---- The object's BTF: the id of a named type ----------------------------------------------- */

static unsigned int btf_type_id(unsigned int want_kind, const char *want)
{
    const unsigned char *b = obj.btf;
    if (!b || obj.btf_size < sizeof(struct btf_header))
        return 0;
    const struct btf_header *h = (const void *)b;
    const unsigned char *t = b + h->hdr_len + h->type_off, *end = t + h->type_len;
    const char *strs = (const char *)b + h->hdr_len + h->str_off;
    for (unsigned int id = 1; t + sizeof(struct btf_type) <= end; id++) {
        const struct btf_type *bt = (const void *)t;
        unsigned int kind = (bt->info >> 24) & 0x1f, vlen = bt->info & 0xffff;
        size_t extra = 0;
        switch (kind) {
        case BTF_KIND_INT: case BTF_KIND_VAR: case BTF_KIND_DECL_TAG: extra = 4; break;
        case BTF_KIND_ARRAY: extra = 12; break;
        case BTF_KIND_STRUCT: case BTF_KIND_UNION: case BTF_KIND_DATASEC: extra = 12u * vlen; break;
        case BTF_KIND_ENUM: case BTF_KIND_FUNC_PROTO: extra = 8u * vlen; break;
        case BTF_KIND_ENUM64: extra = 12u * vlen; break;
        default: break;
        }
        if (kind == want_kind && bt->name_off < h->str_len && !strcmp(strs + bt->name_off, want))
            return id;
        t += sizeof(struct btf_type) + extra;
    }
    return 0;
}

/* The loader's bpf(): the timer map gets the object's struct timer_val as
 * its value type, so that the kernel finds the timer field in it, and
 * unsigned int as its key type (a map without a key type must be a data
 * section's). */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    if (cmd == BPF_MAP_CREATE && !strcmp(attr->map_create.map_name, "timers") && obj.btf_fd >= 0) {
        attr->map_create.btf_fd = (unsigned int)obj.btf_fd;
        attr->map_create.btf_key_type_id = btf_type_id(BTF_KIND_INT, "unsigned int");
        attr->map_create.btf_value_type_id = btf_type_id(BTF_KIND_STRUCT, "timer_val");
    }
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)fd;
    a.map_elem.key = (uintptr_t)key;
    a.map_elem.value = (uintptr_t)value;
    a.map_elem.flags = flags;
    return bpf(cmd, &a);
}

static int map_fd(const char *name)
{
    struct bpf_elf_map *m = bpf_elf_find_map(&obj, name);
    return m ? m->fd : -1;
}

/* The programs' record, read and written whole. */
static struct helpers_io io;

static int io_put(void)
{
    unsigned int k = 0;
    return elem(BPF_MAP_UPDATE_ELEM, map_fd(".bss"), &k, &io, 0) == 0 ? 0 : -1;
}

static int io_get(void)
{
    unsigned int k = 0;
    return elem(BPF_MAP_LOOKUP_ELEM, map_fd(".bss"), &k, &io, 0) == 0 ? 0 : -1;
}

/* One test run of the named program: its return value, or -1000 less the
 * error of the run. */
static long run(const char *name)
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, name);
    if (!p || p->fd < 0)
        return -1000;
    unsigned char ctx[8] = {0};
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)p->fd;
    a.test.ctx_in = (uintptr_t)ctx;
    a.test.ctx_size_in = sizeof ctx;
    long r = bpf(BPF_PROG_TEST_RUN, &a);
    return r < 0 ? -1000 + r : (long)(int)a.test.retval;
}

/* Puts io, runs the program, gets io: 0 when all three went. */
static int run_io(const char *name)
{
    if (io_put())
        return -1;
    long r = run(name);
    if (r != 0) {
        tap_diag("%s: run gave %ld", name, r);
        return -1;
    }
    return io_get();
}

static uint64_t mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* The program-run checks run twice: with the JIT, each a test point; with
 * the interpreter quietly, a failure told as a diagnostic and counted, the
 * whole one test point. */
static int quiet, quiet_checks, quiet_failures;

static int check(int pass, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int check(int pass, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (!quiet)
        return tap_ok(pass, "%s", text);
    quiet_checks++;
    if (!pass) {
        quiet_failures++;
        tap_diag("with the JIT off: %s", text);
    }
    return pass;
}

static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

static int prog_jited(int fd)
{
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    return bpf(BPF_OBJ_GET_INFO_BY_FD, &a) == 0 && info.jited_prog_len > 0;
}

/* ---- Map helpers ------------------------------------------------------------------------------ */

static void check_maps(void)
{
    int arr = map_fd("arr"), hsh = map_fd("hsh");
    unsigned int uk = 77;
    uint64_t uv = 500;
    elem(BPF_MAP_UPDATE_ELEM, hsh, &uk, &uv, BPF_ANY);
    memset(&io, 0, sizeof io);
    io.key = 3;
    io.user_key = uk;
    io.value = 0x0102030405060708ull;
    if (!check(run_io("map_ops") == 0, "the map helpers' program runs"))
        return;
    check(io.arr_update == 0 && io.arr_update_past == -E2BIG && io.arr_delete == -EINVAL &&
               io.arr_read == (long long)io.value,
           "array: update 0, past the end -E2BIG, delete -EINVAL, lookup gives the value (%lld %lld %lld)",
           io.arr_update, io.arr_update_past, io.arr_delete);
    check(io.hash_new == 0 && io.hash_new_again == -EEXIST && io.hash_exist == 0 &&
               io.hash_read == (long long)io.value + 1 && io.hash_delete == 0 && io.hash_delete_again == -ENOENT &&
               io.hash_gone,
           "hash: new 0, new again -EEXIST, existing 0, lookup the new value, delete 0 then -ENOENT (%lld %lld %lld)",
           io.hash_new, io.hash_new_again, io.hash_exist);
    unsigned int k = 3;
    uint64_t got = 0, back = 0;
    long ra = elem(BPF_MAP_LOOKUP_ELEM, arr, &k, &got, 0);
    long rh = elem(BPF_MAP_LOOKUP_ELEM, hsh, &k, &back, 0);
    long ru = elem(BPF_MAP_LOOKUP_ELEM, hsh, &uk, &back, 0);
    check(ra == 0 && got == io.value && rh == -ENOENT && io.user_read == 500 && ru == 0 && back == 501,
           "bpf() sees the program's array value and deleted key; the program read and raised the caller's entry");
}

/* ---- Clock ------------------------------------------------------------------------------------ */

static void check_clock(void)
{
    memset(&io, 0, sizeof io);
    io_put();
    uint64_t t0 = mono_ns();
    long r = run("clock");
    uint64_t t1 = mono_ns();
    io_get();
    check(r == 0 && t0 <= io.ktime && io.ktime <= t1, "bpf_ktime_get_ns lies between two CLOCK_MONOTONIC reads");
}

/* ---- Number parsing --------------------------------------------------------------------------- */

enum { MUSL_L = 1, MUSL_UL = 2 };

struct parse_case {
    const char *text;
    int len; /* -1: its string length */
    uint64_t flags;
    long long l_ret, l_res;
    long long ul_ret;
    unsigned long long ul_res;
    int musl; /* results the C library's parsers agree with */
};

static char seventy_ones[71];

static const struct parse_case parse_cases[] = {
    {" -12abc", 7, 0, 4, -12, -EINVAL, 0, MUSL_L},
    {"0x1f", -1, 0, 4, 31, 4, 31, MUSL_L | MUSL_UL},
    {"0X1F", -1, 16, 4, 31, 4, 31, MUSL_L | MUSL_UL},
    {"0x", -1, 0, 1, 0, 1, 0, MUSL_L | MUSL_UL},
    {"0xg", -1, 0, 1, 0, 1, 0, MUSL_L | MUSL_UL},
    {"0x1f", -1, 10, 1, 0, 1, 0, MUSL_L | MUSL_UL},
    {"0x1f", -1, 8, 1, 0, 1, 0, MUSL_L | MUSL_UL},
    {"0777", -1, 0, 4, 511, 4, 511, MUSL_L | MUSL_UL},
    {"0777", -1, 8, 4, 511, 4, 511, MUSL_L | MUSL_UL},
    {"019", -1, 0, 2, 1, 2, 1, MUSL_L | MUSL_UL},
    {"ff", -1, 16, 2, 255, 2, 255, MUSL_L | MUSL_UL},
    {"FFz", -1, 16, 2, 255, 2, 255, MUSL_L | MUSL_UL},
    {"0x7fffffff", -1, 16, 10, 2147483647, 10, 2147483647, MUSL_L | MUSL_UL},
    {"2147483648", -1, 10, -ERANGE, 0, 10, 2147483648u, MUSL_L | MUSL_UL},
    {"-2147483648", -1, 10, 11, -2147483647 - 1, -EINVAL, 0, MUSL_L},
    {"-2147483649", -1, 0, -ERANGE, 0, -EINVAL, 0, MUSL_L},
    {"4294967295", -1, 0, -ERANGE, 0, 10, 4294967295u, MUSL_L | MUSL_UL},
    {"4294967296", -1, 0, -ERANGE, 0, -ERANGE, 0, MUSL_L | MUSL_UL},
    {"9223372036854775807", -1, 10, -ERANGE, 0, -ERANGE, 0, MUSL_L | MUSL_UL},
    {"-9223372036854775808", -1, 10, -ERANGE, 0, -EINVAL, 0, MUSL_L},
    {"18446744073709551616", -1, 10, -ERANGE, 0, -ERANGE, 0, MUSL_L | MUSL_UL},
    {seventy_ones, 70, 10, -ERANGE, 0, -ERANGE, 0, MUSL_L | MUSL_UL},
    {"-0x10", -1, 0, 5, -16, -EINVAL, 0, MUSL_L},
    {"\t\n 42 ", -1, 10, 5, 42, 5, 42, MUSL_L | MUSL_UL},
    {"12345", 3, 10, 3, 123, 3, 123, MUSL_L | MUSL_UL},
    {"   ", -1, 0, -EINVAL, 0, -EINVAL, 0, MUSL_L | MUSL_UL},
    {"abc", -1, 10, -EINVAL, 0, -EINVAL, 0, MUSL_L | MUSL_UL},
    {"-", -1, 0, -EINVAL, 0, -EINVAL, 0, MUSL_L | MUSL_UL},
    {"-x", -1, 0, -EINVAL, 0, -EINVAL, 0, MUSL_L | MUSL_UL},
    /* A plus sign is no sign to these parsers (the C library takes it). */
    {"+5", -1, 0, -EINVAL, 0, -EINVAL, 0, 0},
    {"12", -1, 0x20, -EINVAL, 0, -EINVAL, 0, 0},
    {"12", -1, 2, -EINVAL, 0, -EINVAL, 0, 0},
    {"12", -1, (1ull << 32) | 10, -EINVAL, 0, -EINVAL, 0, 0},
};
#define NR_PARSE (int)(sizeof parse_cases / sizeof parse_cases[0])

/* What the C library says of the same bytes and base, in the parsers'
 * terms: the consumed count or -ERANGE or -EINVAL (nothing converted). */
static long long musl_ret(const char *copy, const char *end, int range)
{
    if (range)
        return -ERANGE;
    return end == copy ? -EINVAL : end - copy;
}

static void check_parse(void)
{
    memset(seventy_ones, '1', 70);
    for (int i = 0; i < NR_PARSE; i++) {
        const struct parse_case *c = &parse_cases[i];
        unsigned int len = c->len < 0 ? (unsigned int)strlen(c->text) : (unsigned int)c->len;
        memset(&io, 0, sizeof io);
        memcpy(io.text, c->text, len);
        io.text_len = len;
        io.flags = c->flags;
        int ran = run_io("parse") == 0;
        int ok = ran && io.strtol_ret == c->l_ret && io.strtol_res == (c->l_ret < 0 ? 0 : c->l_res) &&
                 io.strtoul_ret == c->ul_ret && io.strtoul_res == (c->ul_ret < 0 ? 0 : c->ul_res);
        /* The C library on a terminated copy of the same bytes. */
        char copy[sizeof io.text + 1];
        memcpy(copy, c->text, len);
        copy[len] = 0;
        char *end;
        int base = (int)(c->flags & 0x1f);
        if (c->musl & MUSL_L) {
            errno = 0;
            long v = strtol(copy, &end, base);
            long long want = musl_ret(copy, end, errno == ERANGE);
            if (want != c->l_ret || (want >= 0 && v != c->l_res)) {
                tap_diag("C strtol: %lld (%ld), the table %lld", want, v, c->l_ret);
                ok = 0;
            }
        }
        if (c->musl & MUSL_UL) {
            errno = 0;
            unsigned long v = strtoul(copy, &end, base);
            long long want = musl_ret(copy, end, errno == ERANGE);
            if (want != c->ul_ret || (want >= 0 && v != c->ul_res)) {
                tap_diag("C strtoul: %lld (%lu), the table %lld", want, v, c->ul_ret);
                ok = 0;
            }
        }
        check(ok, "strtol/strtoul of \"%.24s\" (%u bytes, flags %#llx): %lld %lld / %lld %llu", c->text, len,
               (unsigned long long)c->flags, io.strtol_ret, io.strtol_res, io.strtoul_ret, io.strtoul_res);
    }
}

/* ---- String comparison ------------------------------------------------------------------------ */

struct cmp_case {
    const char *s1;
    unsigned int size;
    int sign;
};

static const struct cmp_case cmp_cases[] = {
    {"router", 6, 0}, {"router", 16, 0}, {"route", 16, -1},  {"routes", 16, 1},   {"routex", 5, 0},
    {"Router", 16, -1}, {"\xffouter", 16, 1}, {"rout", 4, 0}, {"routerX", 16, 1}, {"", 16, -1},
};
#define NR_CMP (int)(sizeof cmp_cases / sizeof cmp_cases[0])

static int sign_of(long long v) { return v < 0 ? -1 : v > 0; }

static void check_strncmp(void)
{
    int bad = 0;
    for (int i = 0; i < NR_CMP; i++) {
        const struct cmp_case *c = &cmp_cases[i];
        memset(&io, 0, sizeof io);
        memcpy(io.s1, c->s1, strlen(c->s1));
        io.s1_size = c->size;
        int ran = run_io("compare") == 0;
        int libc = sign_of(strncmp(io.s1, "router", c->size));
        if (!ran || sign_of(io.cmp) != c->sign || libc != c->sign) {
            tap_diag("strncmp of \"%s\" over %u bytes: %lld, the C library %d, wanted %d", c->s1, c->size, io.cmp,
                     libc, c->sign);
            bad = 1;
        }
    }
    check(!bad, "bpf_strncmp against \"router\": the sign of the C library's strncmp in %d cases", NR_CMP);
}

/* ---- Formatted output ------------------------------------------------------------------------- */

#define STRING(name, text) static const char str_##name[] = text;
HELPERS_STRINGS(STRING)
#define ARG_STRING(name) str_##name
#define REF_CASE(i, n, f, ...)                                                                             \
    case i:                                                                                                \
        return snprintf(b, size, f, ##__VA_ARGS__);
#define FORMAT_TEXT(i, n, f, ...) f,

static const char *const format_texts[] = {HELPERS_FORMATS(FORMAT_TEXT, ARG_STRING)};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
/* The C library's text of case i. */
static int ref_format(unsigned int i, char *b, size_t size)
{
    switch (i) {
        HELPERS_FORMATS(REF_CASE, ARG_STRING)
    }
    return -1;
}
#pragma GCC diagnostic pop

static void check_formats(void)
{
    static const unsigned int sizes[] = {sizeof io.out, 5, 1, 0};
    for (unsigned int i = 0; i < HELPERS_NR_FORMATS; i++) {
        int ok = 1;
        for (unsigned int s = 0; s < sizeof sizes / sizeof sizes[0]; s++) {
            char ref[sizeof io.out];
            memset(ref, 0xee, sizeof ref);
            int want = ref_format(i, ref, sizes[s]);
            memset(&io, 0, sizeof io);
            memset(io.out, 0xee, sizeof io.out);
            io.fmt_case = i;
            io.out_size = sizes[s];
            if (run_io("format")) {
                ok = 0;
                break;
            }
            if (io.fmt_ret != want + 1 || memcmp(io.out, ref, sizeof io.out) != 0) {
                size_t n = sizes[s] < (unsigned)want + 1 ? sizes[s] : (unsigned)want + 1;
                tap_diag("size %u: %lld \"%.*s\", the C library %d \"%.*s\"", sizes[s], io.fmt_ret, (int)n, io.out,
                         want, (int)n, ref);
                ok = 0;
            }
        }
        check(ok, "bpf_snprintf \"%s\" as the C library's snprintf, whole and in 5, 1 and 0 bytes", format_texts[i]);
    }
}

/* The strings that fill the 512-byte area: nine print as the C library
 * prints eight and the first 15 characters of the ninth; with ten the
 * preparation fails before anything is written. */
static void check_format_area(void)
{
    static const unsigned int sizes[] = {sizeof io.out, 5, 0};
    int ok = 1;
    for (unsigned int s = 0; s < sizeof sizes / sizeof sizes[0]; s++) {
        char ref[sizeof io.out];
        memset(ref, 0xee, sizeof ref);
        const char *l = str_longer;
        int want = snprintf(ref, sizes[s], "%s%s%s%s%s%s%s%s%.15s", l, l, l, l, l, l, l, l, l);
        memset(&io, 0, sizeof io);
        memset(io.out, 0xee, sizeof io.out);
        io.fmt_case = HELPERS_FMT_NINE;
        io.out_size = sizes[s];
        if (run_io("format") || io.fmt_ret != want + 1 || memcmp(io.out, ref, sizeof io.out)) {
            tap_diag("size %u: %lld, the C library %d", sizes[s], io.fmt_ret, want);
            ok = 0;
        }
    }
    check(ok, "nine strings of 62 bytes: the ninth cut where the 512-byte area ends");
    memset(&io, 0, sizeof io);
    memset(io.out, 0xee, sizeof io.out);
    io.fmt_case = HELPERS_FMT_TEN;
    io.out_size = sizeof io.out;
    int ran = run_io("format") == 0;
    unsigned char untouched[sizeof io.out];
    memset(untouched, 0xee, sizeof untouched);
    check(ran && io.fmt_ret == -ENOSPC && !memcmp(io.out, untouched, sizeof untouched),
           "a tenth string finds the area full: -ENOSPC, nothing written (%lld)", io.fmt_ret);
}

static void close_fd(int fd, void *ctx)
{
    (void)ctx;
    close(fd);
}

/* Formats the checker refuses at load, one program each. */
static void check_format_refusals(void)
{
    static const char *const refused[] = {"precision", "too_few", "letter_after_s", "unknown_conversion",
                                          "unknown_pointer", "control_byte"};
    static char log[8192];
    struct bpf_elf_obj bad;
    memset(&bad, 0, sizeof bad);
    int opened = bpf_elf_open_file(&bad, "/helpers_bad_formats.o") == 0 && bpf_elf_load_btf(&bad, sys_bpf, 0) == 0 &&
                 bpf_elf_create_maps(&bad, sys_bpf, 0) == 0 && bpf_elf_relocate(&bad) == 0;
    struct bpf_elf_prog *p = opened ? bpf_elf_find_prog(&bad, "accepted") : 0;
    int ok = p && bpf_elf_load_prog(&bad, p, sys_bpf, 0, log, sizeof log, 1) == 0 && p->fd >= 0;
    if (!ok)
        tap_diag("%s", opened ? bad.err : "the object does not open");
    tap_ok(ok, "the checker accepts \"%%-08lld|%%s.\" with 16 bytes of arguments");
    for (unsigned int i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        p = opened ? bpf_elf_find_prog(&bad, refused[i]) : 0;
        log[0] = 0;
        int r = p ? bpf_elf_load_prog(&bad, p, sys_bpf, 0, log, sizeof log, 1) : 0;
        tap_ok(p && r < 0 && p->fd < 0 && strstr(log, "Invalid format string") && strstr(bad.err, "-22"),
               "the checker refuses the format of %s: \"Invalid format string\", EINVAL", refused[i]);
    }
    bpf_elf_close(&bad, close_fd, 0);
}

/* ---- Spin lock -------------------------------------------------------------------------------- */

struct locked {
    uint32_t lock;
    uint32_t count;
};

static void check_lock(void)
{
    int fd = map_fd(".bss.lock");
    unsigned int k = 0;
    int runs = 0;
    for (int i = 0; i < 100; i++)
        runs += run("count_locked") == 0;
    struct locked v = {0xffffffff, 0};
    long r = elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, BPF_F_LOCK);
    check(runs == 100 && r == 0 && v.count == 100 && v.lock == 0,
           "a locked lookup reads the counter of 100 locked increments, the lock cleared in the copy (%ld, %u)", r,
           v.count);
    struct locked put = {0x12345678, 5};
    r = elem(BPF_MAP_UPDATE_ELEM, fd, &k, &put, BPF_F_LOCK);
    long r2 = run("count_locked");
    memset(&v, 0, sizeof v);
    long r3 = elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, BPF_F_LOCK);
    check(r == 0 && r2 == 0 && r3 == 0 && v.count == 6 && v.lock == 0,
           "a locked update sets the counter, not the lock, and the program counts on from it");
    struct helpers_io whole;
    check(elem(BPF_MAP_LOOKUP_ELEM, map_fd(".bss"), &k, &whole, BPF_F_LOCK) == -EINVAL,
           "a locked lookup of a value without a lock: EINVAL");
}

/* ---- Timer ------------------------------------------------------------------------------------ */

static void check_timer(void)
{
    int fd = map_fd("timers");
    memset(&io, 0, sizeof io);
    if (!check(run_io("arm_timer") == 0, "the timer's program runs"))
        return;
    check(io.timer_bad_clock == -EINVAL && io.timer_init == 0 && io.timer_init_again == -EBUSY &&
               io.timer_start_early == -EINVAL && io.timer_set_cb == 0 && io.timer_bad_start == -EINVAL &&
               io.timer_start == 0,
           "timer: clock 2 -EINVAL, init 0, again -EBUSY, start before the callback -EINVAL, callback 0, flags 2 "
           "-EINVAL, start 0 (%lld %lld %lld %lld %lld %lld %lld)",
           io.timer_bad_clock, io.timer_init, io.timer_init_again, io.timer_start_early, io.timer_set_cb,
           io.timer_bad_start, io.timer_start);
    uint64_t t0 = mono_ns();
    struct timer_val v;
    unsigned int k = 0;
    int fired = 0;
    /* A bounded wait: two seconds at most. */
    while (!fired && mono_ns() - t0 < 2000000000ull) {
        memset(&v, 0, sizeof v);
        fired = elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, 0) == 0 && v.fired == HELPERS_TIMER_MAGIC;
        if (!fired)
            usleep(2000);
    }
    uint64_t late = v.fired_at - v.armed_at;
    check(fired && v.key_seen == 0 && late >= HELPERS_TIMER_NS && late < 1000000000ull &&
               v.self_cancel == -EDEADLK,
           "the callback wrote its value with key 0, %llu us after the start; cancelling its own timer: %lld",
           (unsigned long long)(late / 1000), v.self_cancel);
    memset(&io, 0, sizeof io);
    int ran = run_io("cancel_timer") == 0;
    check(ran && io.timer_restart == 0 && io.timer_cancel_queued == 1 && io.timer_cancel_idle == 0 &&
               io.timer_start_cancelled == -EINVAL,
           "started again, cancelled while queued 1, while idle 0, then a start -EINVAL (%lld %lld %lld %lld)",
           io.timer_restart, io.timer_cancel_queued, io.timer_cancel_idle, io.timer_start_cancelled);
}

/* ---- Dynamic pointers ------------------------------------------------------------------------- */

static void check_dynptr(void)
{
    memset(&io, 0, sizeof io);
    for (int i = 0; i < 32; i++)
        io.mem[i] = (unsigned char)i;
    static const unsigned char src[4] = {0xde, 0xad, 0xbe, 0xef};
    memcpy(io.src, src, 4);
    if (!check(run_io("dynptr") == 0, "the dynamic pointers' program runs"))
        return;
    static const unsigned char got[8] = {2, 3, 0xde, 0xad, 0xbe, 0xef, 8, 9};
    static const unsigned char tail[4] = {0xa1, 0xb2, 0xc3, 0xd4};
    check(io.dyn_from == 0 && io.dyn_write == 0 && io.dyn_read == 0 && !memcmp(io.got, got, 8) &&
               !memcmp(io.mem + 4, src, 4),
           "bpf_dynptr_from_mem over 32 bytes: a write at 4 lands in the buffer, a read at 2 gives it back");
    check(io.dyn_read_past == -E2BIG && io.dyn_read_end == 0 && io.dyn_big_write == -E2BIG &&
               io.dyn_write_flags == -EINVAL,
           "a read past the end -E2BIG, of 0 bytes at the end 0, a write past it -E2BIG, with flags -EINVAL (%lld %lld "
           "%lld %lld)",
           io.dyn_read_past, io.dyn_read_end, io.dyn_big_write, io.dyn_write_flags);
    check(!memcmp(io.mem + 28, tail, 4) && io.dyn_data_past == 0 && io.mem[27] == 27,
           "bpf_dynptr_data gives the last four bytes to write, none past the end");
    check(io.dyn_bad_from == -EINVAL && io.dyn_bad_read == -EINVAL,
           "flags 1 make a null record (-EINVAL), and reading it gives -EINVAL");
}

/* ---- struct_ops ------------------------------------------------------------------------------- */

static void check_struct_ops(void)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAP_TYPE_STRUCT_OPS;
    a.map_create.key_size = 4;
    a.map_create.value_size = 64;
    a.map_create.max_entries = 1;
    a.map_create.btf_kernel_value_type_id = 1;
    long r = bpf(BPF_MAP_CREATE, &a);
    tap_ok(r == -ENOTSUPP_KERNEL, "a struct_ops map without the kernel's BTF: ENOTSUPP (%ld)", r);
    a.map_create.btf_kernel_value_type_id = 0;
    r = bpf(BPF_MAP_CREATE, &a);
    long r2 = (a.map_create.btf_kernel_value_type_id = 1, a.map_create.key_size = 8, bpf(BPF_MAP_CREATE, &a));
    tap_ok(r == -EINVAL && r2 == -EINVAL, "without a kernel value type or with 8-byte keys: EINVAL (%ld %ld)", r, r2);
}

/* ---- Tiers, as nobody ------------------------------------------------------------------------- */

struct tier_helper {
    int id;
    const char *name;
};

static const struct tier_helper admin_helpers[] = {
    {93, "bpf_spin_lock"},        {94, "bpf_spin_unlock"},        {118, "bpf_jiffies64"},
    {153, "bpf_per_cpu_ptr"},     {154, "bpf_this_cpu_ptr"},      {164, "bpf_for_each_map_elem"},
    {169, "bpf_timer_init"},      {170, "bpf_timer_set_callback"}, {171, "bpf_timer_start"},
    {172, "bpf_timer_cancel"},    {181, "bpf_loop"},              {194, "bpf_kptr_xchg"},
    {197, "bpf_dynptr_from_mem"}, {198, "bpf_ringbuf_reserve_dynptr"}, {199, "bpf_ringbuf_submit_dynptr"},
    {200, "bpf_ringbuf_discard_dynptr"}, {201, "bpf_dynptr_read"}, {202, "bpf_dynptr_write"},
    {203, "bpf_dynptr_data"},     {209, "bpf_user_ringbuf_drain"},
};
#define NR_ADMIN (int)(sizeof admin_helpers / sizeof admin_helpers[0])

static char log_buf[4096];

/* A socket filter that calls helper id and returns 0: the descriptor or
 * -errno, the log in log_buf. */
static long load_call(int id)
{
    bpf_insn insns[3];
    memset(insns, 0, sizeof insns);
    insns[0].code = 0x85; /* call */
    insns[0].imm = id;
    insns[1].code = 0xb7; /* r0 = 0 */
    insns[2].code = 0x95; /* exit */
    bpf_attr a;
    memset(&a, 0, sizeof a);
    log_buf[0] = 0;
    a.prog_load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = 3;
    a.prog_load.log_level = 1;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.log_size = sizeof log_buf;
    long r = bpf(BPF_PROG_LOAD, &a);
    if (r >= 0)
        close((int)r);
    return r;
}

static int unknown_in_log(const struct tier_helper *h)
{
    char want[80];
    snprintf(want, sizeof want, "unknown func %s#%d", h->name, h->id);
    return strstr(log_buf, want) != 0;
}

static void check_tiers(void)
{
    static const struct tier_helper snprintf_helper = {165, "bpf_snprintf"};
    /* As root every one of them has a prototype: a call loads or fails on
     * its arguments, never as unknown. */
    int known = 1;
    for (int i = 0; i < NR_ADMIN; i++) {
        long r = load_call(admin_helpers[i].id);
        if (r < 0 && unknown_in_log(&admin_helpers[i])) {
            tap_diag("as root %s: %ld, log \"%.80s\"", admin_helpers[i].name, r, log_buf);
            known = 0;
        }
    }
    load_call(165);
    known = known && !unknown_in_log(&snprintf_helper);
    tap_ok(known, "as root the administrative helpers and bpf_snprintf have prototypes");

    int fd = open("/proc/sys/kernel/unprivileged_bpf_disabled", O_WRONLY);
    int set = fd >= 0 && write(fd, "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    int nobody = set && setgid(65534) == 0 && setuid(65534) == 0 && getuid() == 65534;
    if (!tap_ok(nobody, "unprivileged loads allowed, now nobody")) {
        tap_skip("not nobody", "the open tier as nobody");
        tap_skip("not nobody", "the administrative tier as nobody");
        tap_skip("not nobody", "the monitoring tier as nobody");
        return;
    }
    long r = load_call(BPF_FUNC_ktime_get_ns);
    long r2 = load_call(BPF_FUNC_get_prandom_u32);
    tap_ok(r >= 0 && r2 >= 0, "as nobody a socket filter calling bpf_ktime_get_ns or bpf_get_prandom_u32 loads");
    int refused = 1;
    for (int i = 0; i < NR_ADMIN; i++) {
        const struct tier_helper *h = &admin_helpers[i];
        r = load_call(h->id);
        if (r != -EINVAL || !unknown_in_log(h)) {
            tap_diag("%s: %ld, log \"%.80s\"", h->name, r, log_buf);
            refused = 0;
        }
    }
    tap_ok(refused, "as nobody each of the %d administrative helpers is refused as an unknown func", NR_ADMIN);
    r = load_call(165);
    tap_ok(r == -EINVAL && unknown_in_log(&snprintf_helper), "as nobody bpf_snprintf is refused as an unknown func");
}

/* ---- Random numbers --------------------------------------------------------------------------- */

/* The length of the shortest linear feedback shift register that generates
 * the n bits of s (Berlekamp-Massey over GF(2)). */
/* Runs of the random program: 600 numbers in all. */
#define RANDOM_RUNS 60
#define RANDOM_NUMBERS (RANDOM_RUNS * HELPERS_RANDOM_DRAWS)

static unsigned int linear_complexity(const unsigned char *s, unsigned int n)
{
    static unsigned char c[RANDOM_NUMBERS + 1], b[RANDOM_NUMBERS + 1], t[RANDOM_NUMBERS + 1];
    memset(c, 0, sizeof c);
    memset(b, 0, sizeof b);
    c[0] = b[0] = 1;
    unsigned int len = 0, shift = 1;
    for (unsigned int i = 0; i < n; i++, shift++) {
        unsigned char d = s[i];
        for (unsigned int j = 1; j <= len; j++)
            d ^= c[j] & s[i - j];
        if (!d)
            continue;
        memcpy(t, c, n + 1);
        for (unsigned int j = 0; j + shift <= n; j++)
            c[j + shift] ^= b[j];
        if (2 * len <= i) {
            len = i + 1 - len;
            memcpy(b, t, n + 1);
            shift = 0;
        }
    }
    return len;
}

static void check_random(void)
{
    static unsigned int drawn[RANDOM_NUMBERS];
    int ran = 1;
    for (int r = 0; r < RANDOM_RUNS && ran; r++) {
        memset(&io, 0, sizeof io);
        ran = run_io("draw_random") == 0;
        memcpy(drawn + r * HELPERS_RANDOM_DRAWS, io.random, sizeof io.random);
    }
    unsigned int worst = 0, equal_neighbours = 0;
    static unsigned char bits[RANDOM_NUMBERS];
    for (unsigned int bit = 0; bit < 32; bit++) {
        for (unsigned int i = 0; i < RANDOM_NUMBERS; i++)
            bits[i] = (drawn[i] >> bit) & 1;
        unsigned int l = linear_complexity(bits, RANDOM_NUMBERS);
        if (l > worst)
            worst = l;
    }
    for (unsigned int i = 1; i < RANDOM_NUMBERS; i++)
        equal_neighbours += drawn[i] == drawn[i - 1];
    check(ran && worst <= 113 && equal_neighbours == 0,
          "bpf_get_prandom_u32, 600 numbers over 60 runs: every bit a recurrence of degree %u (at most 113, the seeded "
          "generator's), no number twice in a row",
          worst);
}

/* ---- Tail calls -------------------------------------------------------------------------------- */

static int tail_chain_runs(void)
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, "tail_chain");
    unsigned int slot = 0, fd = p && p->fd >= 0 ? (unsigned int)p->fd : 0;
    if (!p || p->fd < 0 || elem(BPF_MAP_UPDATE_ELEM, map_fd("chain"), &slot, &fd, BPF_ANY) != 0)
        return -1;
    memset(&io, 0, sizeof io);
    /* A socket filter runs on a packet: an Ethernet header and a little. */
    unsigned char frame[64] = {0};
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = fd;
    a.test.data_in = (uintptr_t)frame;
    a.test.data_size_in = sizeof frame;
    long r = io_put() == 0 ? bpf(BPF_PROG_TEST_RUN, &a) : -1;
    int got = r == 0 ? io_get() : -1;
    elem(BPF_MAP_DELETE_ELEM, map_fd("chain"), &slot, 0, 0);
    if (r != 0 || got != 0)
        tap_diag("tail_chain: run gave %ld", r);
    return r == 0 && got == 0 ? (int)io.tail_runs : -1;
}

/* The checks of the helpers' program runs (NR_RUN_CHECKS test points,
 * NR_TIMER_CHECKS of them the timer's). */
#define NR_TIMER_CHECKS 4
#define NR_RUN_CHECKS (4 + 1 + NR_PARSE + 1 + HELPERS_NR_FORMATS + 2 + 3 + NR_TIMER_CHECKS + 5 + 1)

static void run_checks(int timer)
{
    check_maps();
    check_clock();
    check_parse();
    check_strncmp();
    check_formats();
    check_format_area();
    check_lock();
    if (timer)
        check_timer();
    check_dynptr();
    check_random();
}

/* Loads /helpers.o program by program. The interpreter refuses the
 * timer's program, whose callback needs the JIT: timer_refused says it
 * was refused so. */
static int load_object(int *timer_refused)
{
    static char log[16384];
    memset(&obj, 0, sizeof obj);
    obj.btf_fd = -1;
    int ok = bpf_elf_open_file(&obj, "/helpers.o") == 0 && bpf_elf_load_btf(&obj, sys_bpf, 0) == 0 &&
             bpf_elf_create_maps(&obj, sys_bpf, 0) == 0 && bpf_elf_relocate(&obj) == 0;
    for (unsigned int i = 0; ok && i < obj.nr_progs; i++) {
        struct bpf_elf_prog *p = &obj.progs[i];
        log[0] = 0;
        int r = bpf_elf_load_prog(&obj, p, sys_bpf, 0, log, sizeof log, 1);
        if (timer_refused && !strcmp(p->name, "arm_timer"))
            *timer_refused = r < 0 && strstr(log, "callbacks are not allowed in non-JITed programs") &&
                             strstr(obj.err, "error -22");
        else
            ok = r == 0;
    }
    if (!ok)
        tap_diag("%s", obj.err);
    return ok;
}

int main(void)
{
    tap_plan(2 + NR_RUN_CHECKS + 1 + 2 + 1 + 7 + 2 + 5);
    tap_timeout(30);
    mount("proc", "/proc", "proc", 0, 0);

    int loaded = set_jit(1) && load_object(0);
    if (!tap_ok(loaded, "the helper programs load, the JIT on")) {
        tap_skip("no object", "every program compiled");
        for (int i = 0; i < NR_RUN_CHECKS; i++)
            tap_skip("no object", "helper checks");
        tap_skip("no object", "tail calls with the JIT");
    } else {
        int jited = 1;
        for (unsigned int i = 0; i < obj.nr_progs; i++)
            jited = jited && prog_jited(obj.progs[i].fd);
        tap_ok(jited, "every one of the %u programs is compiled", obj.nr_progs);
        run_checks(1);
        int runs = tail_chain_runs();
        tap_ok(runs == 34, "with the JIT, 33 tail calls into an empty slot do not count: the chain runs 34 times (%d)",
               runs);
    }
    bpf_elf_close(&obj, close_fd, 0);

    /* Again with the JIT off: the same results from the interpreter,
     * but for the timer's program. */
    int timer_refused = 0;
    loaded = set_jit(0) && load_object(&timer_refused);
    for (unsigned int i = 0; loaded && i < obj.nr_progs; i++)
        if (obj.progs[i].fd >= 0 && prog_jited(obj.progs[i].fd))
            loaded = 0;
    tap_ok(loaded && timer_refused,
           "with the JIT off the programs load uncompiled but the timer's: \"callbacks are not allowed in non-JITed programs\", "
           "EINVAL");
    if (loaded) {
        quiet = 1;
        run_checks(0);
        quiet = 0;
    }
    tap_ok(loaded && quiet_failures == 0 && quiet_checks == NR_RUN_CHECKS - NR_TIMER_CHECKS,
           "with the JIT off the %d checks of the other programs' runs pass (%d of %d failed)",
           NR_RUN_CHECKS - NR_TIMER_CHECKS, quiet_failures, quiet_checks);
    int runs = loaded ? tail_chain_runs() : -1;
    tap_ok(runs == 1, "with the JIT off, 33 tail calls into an empty slot count: the chain runs once (%d)", runs);
    bpf_elf_close(&obj, close_fd, 0);

    check_format_refusals();
    check_struct_ops();
    check_tiers();
    return tap_done();
}
