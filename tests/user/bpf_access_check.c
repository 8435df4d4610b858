/*
 * Run as /init: the verifier's memory-access rules on the board (TAP).
 * /access.o (clang, --target=bpfeb, bpf/access_progs.c) is loaded twice
 * through the object loader, with the JIT off and on, each load with its
 * own maps; the "locked" and "timers" maps get their value types from the
 * object's BTF, so their locks and timers are special fields. Test runs
 * then give what a model computes here: packet bytes read behind range
 * checks (a header of variable length among them), map values after their
 * lookups, stack buffers filled and read by helpers, a hash value counted
 * under its spin lock (read back with a locked lookup), and timers whose
 * callbacks mark their values; without the JIT the timer program is
 * refused, callbacks needing it. Raw programs follow: as root an
 * uninitialised stack read loads and a packet read past its check is
 * refused; last, as nobody (with unprivileged loads allowed), socket
 * filters reading outside their context, map value and stack are refused
 * with the verifier's message, an in-bounds read loads.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "btf_find.h"
#include "tap.h"

/* Each round of main loads the object into the shared obj, runs checks that find programs and maps
   in it by name, and closes everything before the next round. A check works out in plain C what a
   program should return, runs it with BPF_PROG_TEST_RUN, compares the two, and may then read the
   map back. When a load fails the name lookups give -1, so each check still reports its one TAP
   line and the plan holds. Program loads share log_buf and clear it first. The raw programs come
   last because check_raw gives up root for good. */
static char log_buf[1 << 16];

/* bpf(); a map the object names in typed_maps gets its key and value
 * types from the object's BTF (ctx is the object). */
static const struct {
    const char *map;
    const char *type;
} typed_maps[] = {{"locked", "locked_val"}, {"timers", "timer_val"}};

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    struct bpf_elf_obj *obj = ctx;
    /* The call works on a copy, so the BTF ids added below stay out of the caller's attributes if
       the call fails. */
    bpf_attr a = *attr;
    /* Only the object loader's calls pass the object as ctx; the others here pass 0 and go through
       unchanged. */
    if (cmd == BPF_MAP_CREATE && obj && obj->btf_fd >= 0) {
        for (unsigned i = 0; i < sizeof typed_maps / sizeof typed_maps[0]; i++) {
            if (strcmp(a.map_create.map_name, typed_maps[i].map))
                continue;
            a.map_create.btf_fd = (unsigned)obj->btf_fd;
            /* BTF numbers an integer as kind 1 and a struct as kind 4: the key is sought as the
               one, the value as the other. */
            a.map_create.btf_key_type_id = btf_find(obj->btf, obj->btf_size, "unsigned int", 1);
            a.map_create.btf_value_type_id = btf_find(obj->btf, obj->btf_size, typed_maps[i].type, 4);
        }
    }
    long r = syscall(361, cmd, &a, size);
    /* The error becomes a negative return, so callers can compare the result directly with values
       such as -EACCES. */
    if (r < 0)
        return -errno;
    /* The kernel writes results such as test.retval into the attributes, so they must be copied
       back for the caller to see them. */
    memcpy(attr, &a, size < sizeof a ? size : sizeof a);
    return r;
}

/* The setting decides how programs loaded afterwards are run; those already loaded keep their
   form. It must therefore be written before a round's loads. */
static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* The context record given to value_walk and locked_add: 16 bytes with no padding, val at offset
   8. */
struct args {
    uint32_t key;
    uint32_t idx;
    uint64_t val;
};

struct run {
    long err;
    uint32_t retval;
};

static struct run test_run(int fd, const void *data, unsigned size, const void *ctx, unsigned ctx_size)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.data_in = (uintptr_t)data;
    a.test.data_size_in = size;
    a.test.ctx_in = (uintptr_t)ctx;
    a.test.ctx_size_in = ctx ? ctx_size : 0;
    struct run r;
    r.err = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    /* After a failed call this is still the 0 from memset, so callers test err before trusting
       retval. */
    r.retval = a.test.retval;
    return r;
}

/* For an update, value is the input; for a lookup it is the output and must have room for the
   whole map value. */
static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)fd;
    a.map_elem.key = (uintptr_t)key;
    a.map_elem.value = (uintptr_t)value;
    a.map_elem.flags = flags;
    return sys_bpf(cmd, &a, sizeof a, 0);
}

static uint32_t jited_len(int fd)
{
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    /* A failed query also gives 0, the same as a program without a compiled image. */
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0) ? 0 : info.jited_prog_len;
}

/* ---- Frames and what the programs make of them ---- */

/* An Ethernet frame of n bytes (at least 14; a test run wants a whole
 * IPv4 header behind an IPv4 type): the type, and for IPv4 a header of
 * ihl words with protocol 17, then a transport header with ports 4321 and
 * dport, the rest a pattern. */
static unsigned frame(unsigned char *f, unsigned n, unsigned type, unsigned ihl, unsigned dport)
{
    /* Steps of 7 modulo 256 give different pattern bytes throughout the frames used here, so a
       read at a wrong offset tends to change the result. */
    for (unsigned i = 0; i < n; i++)
        f[i] = (unsigned char)(i * 7 + 3);
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    /* Bytes 14 and 23 are written below, so the frame must reach at least 24 bytes. */
    if (type == 0x0800 && n > 23) {
        f[14] = (unsigned char)(0x40 | ihl);
        f[23] = 17;
        unsigned l4 = 14 + ihl * 4;
        /* The ports are written only where they fit: 34 bytes with ihl 5 puts l4 at 34, and 38 is
           more than 34, so none are. */
        if (l4 + 4 <= n) {
            f[l4] = 4321 >> 8;
            f[l4 + 1] = 4321 & 0xff;
            f[l4 + 2] = (unsigned char)(dport >> 8);
            f[l4 + 3] = (unsigned char)dport;
        }
    }
    return n;
}

/* The result pkt_sum should give, with a different negative code for each check that stops it. A
   60-byte frame with ihl 5 and port 9000 gives 0x0800 + 17 + 9000 = 11065. */
static uint32_t pkt_sum_model(const unsigned char *f, unsigned n)
{
    if (n < 14)
        return (uint32_t)-1;
    uint32_t r = (uint32_t)f[12] << 8 | f[13];
    if (r != 0x0800)
        return r << 4;
    if (n < 34)
        return (uint32_t)-1;
    r += f[23];
    unsigned ihl = (f[14] & 15u) * 4;
    /* Four bits times 4 cannot exceed 60, so only the lower bound can fail: ihl 3 gives 12 and the
       result -2. */
    if (ihl < 20 || ihl > 60)
        return (uint32_t)-2;
    unsigned l4 = 14 + ihl;
    /* With ihl 15 the ports start at 74 and end at 78, so frames of 76 and 77 bytes both give -3
       while 90 passes. */
    if (l4 + 4 > n)
        return (uint32_t)-3;
    return r + ((uint32_t)f[l4 + 2] << 8 | f[l4 + 3]);
}

/* ---- One load of the object ---- */

static struct bpf_elf_obj obj;
/* While this is 0, prog_fd and map_fd give -1, which keeps the checks from using descriptors of a
   failed or closed load. */
static int loaded;

/* arm_timer must stay last: load_object recognises the timer program by its index. */
static const char *const prog_names[] = {"pkt_sum", "value_walk", "stack_copy", "locked_add", "arm_timer"};
#define NR_PROGS (sizeof prog_names / sizeof prog_names[0])

static int prog_fd(const char *name)
{
    struct bpf_elf_prog *p = loaded ? bpf_elf_find_prog(&obj, name) : 0;
    return p ? p->fd : -1;
}

static int map_fd(const char *name)
{
    struct bpf_elf_map *m = loaded ? bpf_elf_find_map(&obj, name) : 0;
    return m ? m->fd : -1;
}

/* Set by load_object in the interpreter round and reported by check_timers. */
static int timer_refused;

static void load_object(int jit, const char *mode)
{
    loaded = 0;
    timer_refused = 0;
    int ok = set_jit(jit);
    if (!ok)
        tap_diag("bpf_jit_enable cannot be written");
    /* The BTF has to be loaded before the maps are created, because sys_bpf reads obj->btf_fd
       then; obj is passed a second time as its ctx. The chain stops at the first step that fails. */
    if (bpf_elf_open_file(&obj, "/access.o") || bpf_elf_load_btf(&obj, sys_bpf, &obj) ||
        bpf_elf_create_maps(&obj, sys_bpf, &obj) || bpf_elf_relocate(&obj)) {
        tap_ok(0, "%s: the object opens with its BTF and maps", mode);
        tap_diag("%s", obj.err);
        return;
    }
    loaded = 1;
    for (unsigned i = 0; i < NR_PROGS; i++) {
        struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, prog_names[i]);
        log_buf[0] = 0;
        int r = p ? bpf_elf_load_prog(&obj, p, sys_bpf, 0, log_buf, sizeof log_buf, 1) : -1;
        int is_timer = i == NR_PROGS - 1;
        /* Without the JIT a refusal is the expected outcome, so it is kept out of ok. The message
           must match too, or a failure for some other reason would count as the right one. */
        if (!jit && is_timer) {
            timer_refused = r != 0 && strstr(log_buf, "callbacks are not allowed in non-JITed programs") != 0;
            continue;
        }
        if (r || !p || p->fd < 0) {
            /* The verifier's verdict stands at the end of its log, so only the last 300 characters
               are shown. */
            size_t n = strlen(log_buf);
            tap_diag("%s: %s; log ends: %s", prog_names[i], obj.err, log_buf + (n > 300 ? n - 300 : 0));
            /* Both sides are reduced to 0 or 1: an image must exist exactly when the JIT is on.
               With jit 1 and length 0 this compares 0 with 1 and fails. */
            ok = 0;
        } else if (!jit != !jited_len(p->fd)) {
            tap_diag("%s: %u bytes of image", prog_names[i], jited_len(p->fd));
            ok = 0;
        }
    }
    tap_ok(ok, "%s: the object loads with its BTF and maps, each program %s", mode,
           jit ? "compiled" : "interpreted");
}

static void unload_object(void)
{
    if (!loaded)
        return;
    /* The descriptors are read from obj, so they are closed before bpf_elf_close is called on it.
       A refused program has none and is skipped. */
    for (unsigned i = 0; i < obj.nr_progs; i++)
        if (obj.progs[i].fd >= 0)
            close(obj.progs[i].fd);
    for (unsigned i = 0; i < obj.nr_maps; i++)
        if (obj.maps[i].fd >= 0)
            close(obj.maps[i].fd);
    if (obj.btf_fd >= 0)
        close(obj.btf_fd);
    bpf_elf_close(&obj, 0, 0);
    loaded = 0;
}

/* ---- The runs ---- */

static void check_packets(const char *mode)
{
    /* Headers of 20, 28 and 60 bytes, one too short at 12, two types other than IPv4, and frames
       cut around the ports: 38 bytes with ihl 5 is the shortest that holds them. */
    static const struct {
        unsigned len, type, ihl, dport;
    } cases[] = {
        {60, 0x0800, 5, 9000},  {78, 0x0800, 7, 53},   {90, 0x0800, 15, 0xfedc}, {76, 0x0800, 15, 1},
        {77, 0x0800, 15, 0x0102}, {60, 0x0800, 3, 7},  {60, 0x0806, 5, 7},       {14, 0x88cc, 0, 0},
        {34, 0x0800, 5, 7},     {38, 0x0800, 5, 0x4000},
    };
    int fd = prog_fd("pkt_sum"), ok = fd >= 0;
    for (unsigned i = 0; ok && i < sizeof cases / sizeof cases[0]; i++) {
        unsigned char f[128];
        unsigned n = frame(f, cases[i].len, cases[i].type, cases[i].ihl, cases[i].dport);
        struct run r = test_run(fd, f, n, 0, 0);
        uint32_t want = pkt_sum_model(f, n);
        if (r.err || r.retval != want) {
            tap_diag("frame %u: %ld, %#x, want %#x", i, r.err, r.retval, want);
            ok = 0;
        }
    }
    tap_ok(ok, "%s: packet bytes behind range checks, the transport header behind one of variable length", mode);
}

static void check_values(const char *mode)
{
    /* What the map should hold. It follows every accepted write and is compared with the real
       values at the end. */
    uint64_t model[4][8];
    int map = map_fd("vals"), fd = prog_fd("value_walk"), ok = map >= 0 && fd >= 0;
    for (uint32_t k = 0; ok && k < 4; k++) {
        /* The key goes into both 32-bit halves, so a wrong element or a lost half shows: k 2 and i
           3 give 0x200000002 + 22 = 0x200000018. */
        for (unsigned i = 0; i < 8; i++)
            model[k][i] = k * 0x100000001ull + i * 7 + 1;
        if (elem(BPF_MAP_UPDATE_ELEM, map, &k, model[k], 0))
            ok = 0;
    }
    /* Adding ~0 wraps and takes 1 away; the next case adds 2 to the same word, so it depends on
       the first having been stored. Key 4 and index 8 are each one past the end. */
    static const struct args cases[] = {
        {0, 0, 5}, {1, 7, 0x100000000ull}, {3, 3, ~0ull}, {3, 3, 2}, {2, 8, 1}, {4, 0, 0}, {2, 5, 0x8000000000000000ull},
    };
    for (unsigned c = 0; ok && c < sizeof cases / sizeof cases[0]; c++) {
        const struct args *a = &cases[c];
        uint32_t want;
        if (a->key >= 4) {
            want = (uint32_t)-1;
        } else if (a->idx >= 8) {
            want = (uint32_t)-2;
        } else {
            /* The addition comes before the sum, so the expected result includes the new value.
               Rejected cases leave the model alone, and the final comparison would show a stray
               write. */
            model[a->key][a->idx] += a->val;
            uint64_t s = 0;
            for (unsigned i = 0; i < 8; i++)
                s += model[a->key][i] * (i + 1);
            /* Folding the high half in makes it count in a 32-bit result. The first case turns
               word 0 from 1 to 6, the weighted sum is 1217, and the high half is 0, so 1217 is
               expected. */
            want = (uint32_t)(s ^ (s >> 32));
        }
        struct args in = *a;
        struct run r = test_run(fd, 0, 0, &in, sizeof in);
        if (r.err || r.retval != want) {
            tap_diag("case %u: %ld, %#x, want %#x", c, r.err, r.retval, want);
            ok = 0;
        }
    }
    for (uint32_t k = 0; ok && k < 4; k++) {
        uint64_t v[8];
        if (elem(BPF_MAP_LOOKUP_ELEM, map, &k, v, 0) || memcmp(v, model[k], sizeof v)) {
            tap_diag("value %u differs from the model", k);
            ok = 0;
        }
    }
    tap_ok(ok, "%s: map values after lookups, a bounded variable index written, the whole value read", mode);
}

static void check_stack_buffers(const char *mode)
{
    int map = map_fd("pairs"), fd = prog_fd("stack_copy"), ok = map >= 0 && fd >= 0;
    static const unsigned lens[] = {64, 30, 29, 14};
    for (unsigned c = 0; ok && c < sizeof lens / sizeof lens[0]; c++) {
        unsigned char f[64];
        /* No type here is 0x0800, so frame writes no IPv4 header and the bytes from 14 on remain
           pattern. */
        unsigned n = frame(f, lens[c], 0x86dd + c, 0, 0);
        struct run r = test_run(fd, f, n, 0, 0);
        uint32_t want = (uint32_t)-1;
        uint64_t key = 0, last = 0;
        uint32_t h = 0;
        /* The program needs 16 bytes after the 14-byte Ethernet header. A frame of 30 just has
           them; 29 is one short and must give -1. */
        if (n >= 30) {
            for (unsigned i = 0; i < 16; i++)
                h = h * 31 + f[14 + i];
            /* Most significant byte first, as the big-endian board reads eight bytes from memory:
               bytes 14 to 21 form the key, 22 to 29 the second word of the value. */
            for (unsigned i = 0; i < 8; i++) {
                key = key << 8 | f[14 + i];
                last = last << 8 | f[22 + i];
            }
            want = h + (uint32_t)last;
        }
        if (r.err || r.retval != want) {
            tap_diag("frame of %u: %ld, %#x, want %#x", n, r.err, r.retval, want);
            ok = 0;
            continue;
        }
        uint64_t v[2];
        if (n >= 30 && (elem(BPF_MAP_LOOKUP_ELEM, map, &key, v, 0) || v[0] != h || v[1] != last)) {
            tap_diag("frame of %u: the stored pair differs", n);
            ok = 0;
        }
    }
    tap_ok(ok, "%s: stack buffers filled by a helper, used as a hash's key and value", mode);
}

static void check_lock(const char *mode)
{
    int map = map_fd("locked"), fd = prog_fd("locked_add"), ok = map >= 0 && fd >= 0;
    /* The expected result is 100 plus the number of calls made so far for that key, so key 2
       starts again at 101. This relies on each load having fresh maps. */
    static const struct {
        struct args in;
        uint32_t want;
    } cases[] = {
        {{1, 0, 5}, 101}, {{1, 0, 0x123456789ull}, 102}, {{2, 0, 7}, 101}, {{1, 0, 1}, 103},
    };
    for (unsigned c = 0; ok && c < sizeof cases / sizeof cases[0]; c++) {
        struct args in = cases[c].in;
        struct run r = test_run(fd, 0, 0, &in, sizeof in);
        if (r.err || r.retval != cases[c].want) {
            tap_diag("call %u: %ld, %u", c, r.err, r.retval);
            ok = 0;
        }
    }
    uint32_t key = 1;
    unsigned char v[16];
    uint32_t count = 0;
    uint64_t sum = 0;
    /* With BPF_F_LOCK the kernel holds the value's lock while copying, so count and sum belong to
       the same update. If the lookup fails both stay 0 and the comparison below fails. */
    if (ok && elem(BPF_MAP_LOOKUP_ELEM, map, &key, v, BPF_F_LOCK) == 0) {
        memcpy(&count, v, 4);
        memcpy(&sum, v + 8, 8);
    }
    /* The second addend is wider than 32 bits, so the upper half of the sum is tested as well; the
       7 added under key 2 must not appear. */
    if (ok && (count != 103 || sum != 5 + 0x123456789ull + 1)) {
        tap_diag("value 1: count %u sum %#llx", count, (unsigned long long)sum);
        ok = 0;
    }
    tap_ok(ok, "%s: a hash value counted under its spin lock, read back with a locked lookup", mode);
}

static void check_timers(int jit, const char *mode)
{
    if (!jit) {
        tap_ok(timer_refused, "%s: the timer program is refused: callbacks need the JIT", mode);
        return;
    }
    int map = map_fd("timers"), fd = prog_fd("arm_timer"), ok = map >= 0 && fd >= 0;
    unsigned char f[60];
    unsigned n = frame(f, sizeof f, 0x0800, 5, 9);
    for (uint32_t k = 0; ok && k < 2; k++) {
        struct __sk_buff ctx;
        memset(&ctx, 0, sizeof ctx);
        /* The mark tells the program which element to arm: 0x101 stands for element 1, and 11
           should come back. */
        ctx.mark = 0x100 | k;
        struct run r = test_run(fd, f, n, &ctx, sizeof ctx);
        if (r.err || r.retval != 10 + k) {
            tap_diag("element %u: %ld, %u", k, r.err, r.retval);
            ok = 0;
        }
    }
    /* The callbacks run on their own after the test run returns. Both timers are armed by now, so
       one wait serves both. */
    usleep(50000);
    for (uint32_t k = 0; ok && k < 2; k++) {
        unsigned char v[24];
        uint64_t fired = 0;
        if (elem(BPF_MAP_LOOKUP_ELEM, map, &k, v, 0) == 0)
            memcpy(&fired, v + 16, 8);
        /* The mark follows the 16-byte timer and is k + 1, so 0 means no callback was seen and a
           wrong number means another element's mark. */
        if (fired != k + 1) {
            tap_diag("element %u: fired %llu", k, (unsigned long long)fired);
            ok = 0;
        }
    }
    tap_ok(ok, "%s: timers in array values armed by the program, each callback marking its value", mode);
}

/* ---- Raw programs ---- */

#define I(c, d, s, o, k) {.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (k)}
#define EXIT I(0x95, 0, 0, 0, 0)
/* The verifier wants R0 set before an exit, so programs that leave nothing in it use this first. */
#define MOV0 I(0xb7, 0, 0, 0, 0)
/* A lookup of key 0 in the map (its descriptor patched in at index 3). */
#define LOOKUP I(0x62, 10, 0, -4, 0), I(0xbf, 2, 10, 0, 0), I(0x07, 2, 0, 0, -4), I(0x18, 1, 1, 0, 0), \
    I(0, 0, 0, 0, 0), I(0x85, 0, 0, 0, BPF_FUNC_map_lookup_elem)

/* err is 0 for a program that must load, otherwise the negative errno; a null msg leaves the log
   unchecked. cnt counts both slots of a 64-bit immediate load, so LOOKUP takes six. */
struct raw_case {
    const char *name;
    unsigned type;
    bpf_insn insns[16];
    unsigned cnt;
    int uses_map;
    long err;
    const char *msg;
};

/* The packet program compares data + 14 with data_end, which proves bytes 0 to 13; its load at
   offset 14 is the first byte beyond. */
static const struct raw_case root_cases[] = {
    {"as root an uninitialised stack read loads", 1, {I(0x79, 0, 10, -8, 0), MOV0, EXIT}, 3, 0, 0, 0},
    {"as root a packet byte past its range check is refused",
     3,
     {I(0x61, 2, 1, 76, 0), I(0x61, 3, 1, 80, 0), I(0xbf, 0, 2, 0, 0), I(0x07, 0, 0, 0, 14), I(0x2d, 0, 3, 1, 0),
      I(0x71, 0, 2, 14, 0), MOV0, EXIT},
     8, 0, -EACCES, "invalid access to packet, off=14 size=1, R2(id=0,off=14,r=14)"},
};

/* The map's value is 8 bytes, so a 4-byte read at offset 4 is the last that fits and one at 8
   starts just past it. The last program is the stack read root may load: only the privilege
   differs. */
static const struct raw_case nobody_cases[] = {
    {"as nobody a socket filter reading a map value in bounds loads",
     1, {LOOKUP, I(0x15, 0, 0, 1, 0), I(0x61, 0, 0, 4, 0), EXIT}, 9, 1, 0, 0},
    {"as nobody a context read past the record is refused",
     1, {I(0x61, 0, 1, 192, 0), EXIT}, 2, 0, -EACCES, "invalid bpf_context access off=192 size=4"},
    {"as nobody a map value read past the value is refused",
     1, {LOOKUP, I(0x15, 0, 0, 1, 0), I(0x61, 0, 0, 8, 0), EXIT}, 9, 1, -EACCES,
     "invalid access to map value, value_size=8 off=8 size=4"},
    {"as nobody a map value read before the value is refused",
     1, {LOOKUP, I(0x15, 0, 0, 1, 0), I(0x61, 0, 0, -4, 0), EXIT}, 9, 1, -EACCES,
     "invalid access to map value, value_size=8 off=-4 size=4"},
    {"as nobody a lookup's result read without a null check is refused",
     1, {LOOKUP, I(0x61, 0, 0, 0, 0), EXIT}, 8, 1, -EACCES, "R0 invalid mem access 'map_value_or_null'"},
    {"as nobody an unbounded index into a map value is refused",
     1, {LOOKUP, I(0x15, 0, 0, 3, 0), I(0x61, 1, 0, 0, 0), I(0x0f, 0, 1, 0, 0), I(0x71, 0, 0, 0, 0), EXIT}, 11, 1,
     -EACCES, "R0 unbounded memory access, make sure to bounds check any such access"},
    {"as nobody an uninitialised stack read is refused",
     1, {I(0x79, 0, 10, -8, 0), MOV0, EXIT}, 3, 0, -EACCES, "invalid read from stack R10 off=-8 size=8"},
};

#define NR_ROOT (sizeof root_cases / sizeof root_cases[0])
#define NR_NOBODY (sizeof nobody_cases / sizeof nobody_cases[0])

static void run_raw(const struct raw_case *c, int map)
{
    bpf_insn insns[16];
    /* The table is constant and the map's descriptor is known only at run time, so a copy is
       patched. */
    memcpy(insns, c->insns, sizeof insns);
    /* Index 3 is the first slot of the 64-bit load, whose source register 1 tells the kernel that
       the immediate is a map descriptor. */
    if (c->uses_map)
        insns[3].imm = map;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = c->type;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = c->cnt;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.log_size = sizeof log_buf;
    a.prog_load.log_level = 1;
    log_buf[0] = 0;
    long r = sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
    /* A loaded program gives a descriptor; it is closed and turned into 0 to match the table's
       err. */
    if (r >= 0) {
        close((int)r);
        r = 0;
    }
    int ok = r == c->err && (!c->msg || strstr(log_buf, c->msg));
    if (!tap_ok(ok, "%s", c->name)) {
        size_t n = strlen(log_buf);
        tap_diag("got %ld; log ends: %s", r, log_buf + (n > 300 ? n - 300 : 0));
    }
}

static void check_raw(void)
{
    for (unsigned i = 0; i < NR_ROOT; i++)
        run_raw(&root_cases[i], -1);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAP_TYPE_ARRAY;
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = 1;
    /* The map is created while still root; its open descriptor remains usable after the change of
       user. */
    long map = sys_bpf(BPF_MAP_CREATE, &a, sizeof a, 0);
    if (map < 0)
        tap_diag("array: %ld", map);
    /* Writing this setting takes root, so it has to happen before setuid. */
    int knob = open("/proc/sys/kernel/unprivileged_bpf_disabled", O_WRONLY);
    if (knob < 0 || write(knob, "0\n", 2) != 2)
        tap_diag("unprivileged_bpf_disabled: errno %d", errno);
    if (knob >= 0)
        close(knob);
    /* The group goes first: after setuid the process no longer has the right to change it. Leaving
       uid 0 also drops the capabilities that relax the verifier's rules. */
    if (setgid(65534) || setuid(65534))
        tap_diag("setuid: errno %d", errno);
    for (unsigned i = 0; i < NR_NOBODY; i++)
        run_raw(&nobody_cases[i], (int)map);
}

int main(void)
{
    /* Each round reports six lines, one for the load and one for each of five checks; with 2 root
       and 7 nobody cases that makes 21. */
    tap_plan(2 * 6 + (int)NR_ROOT + (int)NR_NOBODY);
    tap_timeout(60);
    /* set_jit and check_raw write settings under /proc, so it is mounted before either runs. */
    mount("proc", "/proc", "proc", 0, 0);
    for (int jit = 0; jit < 2; jit++) {
        const char *mode = jit ? "JIT" : "interpreter";
        load_object(jit, mode);
        /* The checks are called even after a failed load: they then report failure, and the number
           of lines still matches the plan. */
        check_packets(mode);
        check_values(mode);
        check_stack_buffers(mode);
        check_lock(mode);
        check_timers(jit, mode);
        unload_object();
    }
    check_raw();
    return tap_done();
}
