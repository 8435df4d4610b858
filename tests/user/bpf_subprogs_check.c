/*
 * Run as /init: programs of several functions with the JIT on the board
 * (TAP). /jit_calls.o (clang, --target=bpfeb) holds syscall programs whose
 * non-inlined functions each keep values on their own stack, a bpf_loop
 * callback and for_each_map_elem callbacks over an array and a hash. With
 * the JIT off the calls run in the interpreter and a callback program is
 * refused; with it on every program loads compiled, its information lists
 * one image and symbol per function, and each test run gives the
 * interpreter's result and the model's below.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "tap.h"

/* The last command's error, for the loads the object loader makes. */
static long last_err;

/* Passed to the object loader as its system call hook as well as called directly. A failure's -1
   becomes -errno and is also kept in last_err; a success leaves last_err alone, so load() clears
   it before relying on it. */
static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    long r = syscall(361, cmd, attr, size);
    if (r < 0)
        last_err = r = -errno;
    return r;
}

/* The context of each test run, handed over as these raw 12 bytes. The models give the fields
   different roles: a and b are operands for calls, n is the round count and b the stopping index
   for loop, and a or b is the starting sum for the two map walks. */
struct args {
    int32_t a;
    int32_t b;
    uint32_t n;
};

/* ---- What the programs compute ---- */

static uint32_t leaf(uint32_t a) { return a + (a + 21) * 2; }

static uint32_t middle(int32_t a, int32_t b)
{
    /* Both operands are sign-extended before going unsigned. Shifting b up by 20 and down by 18
       leaves 4 * b in the low 32 bits, even for a negative b. For a = 3, b = 4: 9 + 16 + leaf(7) =
       25 + 63 = 88, and calls_model then subtracts leaf(4) * 5 = 270, giving -182, or 0xffffff4a. */
    uint64_t s0 = (uint64_t)(int64_t)a, s1 = (uint64_t)(int64_t)b << 20;
    return (uint32_t)(s0 * 3 + (s1 >> 18) + leaf((uint32_t)(a ^ b)));
}

static uint32_t calls_model(const struct args *x) { return middle(x->a, x->b) - leaf((uint32_t)x->b) * 5; }

static uint32_t loop_model(const struct args *x)
{
    int64_t sum = 0, done = x->n;
    /* The limit itself, 8388608 rounds, is allowed. One more runs no round at all, so the sum
       stays 0 and the result is -7 as an unsigned number, 0xfffffff9. */
    if (x->n > (1u << 23)) {
        done = -7;
    } else {
        for (uint32_t i = 0; i < x->n; i++) {
            sum += (int64_t)i * i + 1;
            /* The stopping round counts in both the sum and the number done. With b = 3 and n = 10
               the sum is 1 + 2 + 5 + 10 = 18 and done is 4, so the result is 18 * 16 + 4 = 292. */
            if ((int32_t)i == x->b) {
                done = i + 1;
                break;
            }
        }
    }
    return (uint32_t)(sum * 16 + done);
}

#define NR_SQUARES 8
/* Keys must stay distinct: a duplicate would overwrite its element in the map while NR_HASH still
   counted it twice. */
static const uint32_t hash_keys[] = {3, 10, 77, 1000, 65537};
#define NR_HASH (sizeof hash_keys / sizeof hash_keys[0])

static uint64_t square_value(uint32_t k) { return (uint64_t)k * k * 1000 + 3; }
static uint64_t hash_value(uint32_t k) { return (uint64_t)k * 31 + 5; }

static uint32_t each_array_model(const struct args *x)
{
    int64_t sum = x->a;
    /* The factor k + 1 ties each value to its key, so values seen under the wrong keys change the
       sum. For a = 7 the sum is 924115 and the result 924115 * 64 + 72 = 59143432. */
    for (uint32_t k = 0; k < NR_SQUARES; k++)
        sum += (int64_t)square_value(k) * (k + 1);
    return (uint32_t)(sum * 64 + NR_SQUARES * 8 + NR_SQUARES);
}

static uint32_t each_hash_model(const struct args *x)
{
    int64_t sum = x->b;
    /* A plain sum, so the order in which the hash map yields its elements does not matter. */
    for (unsigned i = 0; i < NR_HASH; i++)
        sum += (int64_t)(hash_value(hash_keys[i]) ^ hash_keys[i]);
    return (uint32_t)(sum * 64 + NR_HASH * 8 + NR_HASH);
}

/* ---- bpf() steps ---- */

static int set_jit(int on)
{
    /* Needs /proc mounted, which main() does first. The setting affects later loads, so it has to
       be written before load() is called. */
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* Set by a load the verifier refused because the kernel has no body for
 * a helper the program calls: a refusal that is not the one a check wants. */
static int helper_missing;

/* Loads the program again: its descriptor, or -errno. */
static long load(struct bpf_elf_obj *obj, struct bpf_elf_prog *p)
{
    /* Loading again closes the descriptor of the previous load, so a caller must not go on using
       the one it got earlier for the same program. */
    if (p->fd >= 0)
        close(p->fd);
    p->fd = -1;
    static char log[1 << 18];
    /* An empty string here keeps the search and the length below valid when loading fails before
       anything is logged. */
    log[0] = 0;
    last_err = 0;
    helper_missing = 0;
    /* Syscall programs are always sleepable. */
    p->prog_flags |= BPF_F_SLEEPABLE;
    if (bpf_elf_load_prog(obj, p, sys_bpf, 0, log, sizeof log, 1) != 0 || p->fd < 0) {
        helper_missing = strstr(log, "kernel subsystem misconfigured func") != NULL;
        size_t n = strlen(log);
        /* Only the last 200 characters are shown: a log of 250 is printed from offset 50. */
        tap_diag("%s: %s; log ends: %s", p->name, obj->err, log + (n > 200 ? n - 200 : 0));
        /* -1 stands for a failure in which no bpf() call reported an error. */
        return last_err ? last_err : -1;
    }
    return p->fd;
}

/* The test run's return value, or a diagnostic and ~0. */
static uint32_t run(int fd, const struct args *x, int *ok)
{
    /* The run gets a copy, so the constant input tables stay out of its reach. */
    struct args ctx = *x;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_in = (uintptr_t)&ctx;
    a.test.ctx_size_in = sizeof ctx;
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof a, 0);
    if (r) {
        tap_diag("test run: %ld", r);
        *ok = 0;
        /* This value could also be a genuine result, so callers look at *ok first. *ok is only
           ever cleared here; the caller sets it beforehand. */
        return ~0u;
    }
    return a.test.retval;
}

/* The program is compiled, one image and one symbol per function. */
static int compiled_per_function(int fd, unsigned funcs)
{
    struct bpf_prog_info info;
    uint64_t ksyms[8];
    uint32_t lens[8];
    memset(&info, 0, sizeof info);
    memset(ksyms, 0, sizeof ksyms);
    memset(lens, 0, sizeof lens);
    /* The two counts go in as the arrays' capacity and are read back as the number of functions,
       so funcs can be at most 8. */
    info.nr_jited_ksyms = 8;
    info.jited_ksyms = (uintptr_t)ksyms;
    info.nr_jited_func_lens = 8;
    info.jited_func_lens = (uintptr_t)lens;
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    long r = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a, sizeof a, 0);
    /* Once the counts match, the first funcs entries of both arrays can be examined. */
    if (r || info.nr_jited_ksyms != funcs || info.nr_jited_func_lens != funcs || !info.jited_prog_len) {
        tap_diag("info %ld: %u symbols, %u lengths, %u bytes", r, info.nr_jited_ksyms, info.nr_jited_func_lens,
                 info.jited_prog_len);
        return 0;
    }
    uint32_t total = 0;
    for (unsigned i = 0; i < funcs; i++) {
        if (!lens[i] || lens[i] % 4 || !ksyms[i]) {
            tap_diag("function %u: %u bytes at %llx", i, lens[i], (unsigned long long)ksyms[i]);
            return 0;
        }
        /* Comparing with the earlier entries alone covers each pair once. */
        for (unsigned j = 0; j < i; j++)
            if (ksyms[j] == ksyms[i]) {
                tap_diag("functions %u and %u share %llx", j, i, (unsigned long long)ksyms[i]);
                return 0;
            }
        total += lens[i];
    }
    /* The function lengths must add up exactly to the whole program's length, with nothing left
       over or counted twice. */
    if (total != info.jited_prog_len) {
        tap_diag("the functions' %u bytes are not the program's %u", total, info.jited_prog_len);
        return 0;
    }
    return 1;
}

static long update(int map_fd, const void *key, const void *value)
{
    bpf_attr a;
    /* Zeroed flags mean create or overwrite, which suits both array slots that already exist and
       new hash keys. */
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)map_fd;
    a.map_elem.key = (uintptr_t)key;
    a.map_elem.value = (uintptr_t)value;
    return sys_bpf(BPF_MAP_UPDATE_ELEM, &a, sizeof a, 0);
}

static const struct args call_inputs[] = {{3, 4, 0}, {-100, 77, 0}, {0x12345, -9, 0}, {0, 0, 0}, {-1, -1, 0}};
/* In order: no rounds, ten full rounds, a stop at index 3, a single round that is also the
   stopping one, and one round over the limit. */
static const struct args loop_inputs[] = {{0, 5, 0}, {0, 100, 10}, {0, 3, 10}, {0, 0, 1}, {0, 2, 8388609}};
static const struct args each_inputs[] = {{7, -3, 0}, {-1000, 42, 0}};
#define NR(x) (sizeof(x) / sizeof((x)[0]))

/* Reports two results even when the program is missing or does not load, which keeps the plan's
   count right. The maps must be filled before the call, since the models assume their contents. */
static void check_each(struct bpf_elf_obj *obj, const char *name, uint32_t (*model)(const struct args *))
{
    struct bpf_elf_prog *p = bpf_elf_find_prog(obj, name);
    long fd = p ? load(obj, p) : -ENOENT;
    tap_ok(fd >= 0 && compiled_per_function((int)fd, 2), "%s loads compiled, two functions listed", name);
    int ok = fd >= 0;
    for (unsigned i = 0; ok && i < NR(each_inputs); i++) {
        uint32_t got = run((int)fd, &each_inputs[i], &ok), want = model(&each_inputs[i]);
        if (ok && got != want) {
            ok = 0;
            tap_diag("%s input %u: %#x, want %#x", name, i, got, want);
        }
    }
    tap_ok(ok, "%s visits every element", name);
}

int main(void)
{
    tap_plan(11);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    struct bpf_elf_obj obj;
    /* The steps depend on this order, as relocation needs the maps' descriptors. The chain stops
       at the first failure, whose message is then printed from obj.err. */
    int ready = bpf_elf_open_file(&obj, "/jit_calls.o") == 0 && bpf_elf_load_btf(&obj, sys_bpf, 0) == 0 &&
                bpf_elf_create_maps(&obj, sys_bpf, 0) == 0 && bpf_elf_relocate(&obj) == 0;
    if (!tap_ok(ready, "the object opens, its maps are made, its programs relocated")) {
        tap_diag("%s", obj.err);
        return tap_done();
    }
    struct bpf_elf_prog *calls = bpf_elf_find_prog(&obj, "calls"), *loop = bpf_elf_find_prog(&obj, "loop");

    /* The interpreter's results. */
    uint32_t interp[NR(call_inputs)];
    int ok = set_jit(0) && calls && loop;
    long fd = ok ? load(&obj, calls) : -1;
    ok = fd >= 0;
    for (unsigned i = 0; ok && i < NR(call_inputs); i++) {
        interp[i] = run((int)fd, &call_inputs[i], &ok);
        if (ok && interp[i] != calls_model(&call_inputs[i])) {
            ok = 0;
            tap_diag("interpreter input %u: %#x, want %#x", i, interp[i], calls_model(&call_inputs[i]));
        }
    }
    tap_ok(ok, "with the JIT off the calls run in the interpreter as modelled");
    /* Must come before the JIT is switched on again. A missing program gives 0, which fails the
       check below. */
    long refused = loop ? load(&obj, loop) : 0;
    tap_ok(refused == -EINVAL && !helper_missing, "with the JIT off a program with a callback is refused (%ld%s)",
           refused, helper_missing ? ", for a helper without a body" : "");

    /* Compiled. */
    set_jit(1);
    /* Replaces the interpreted program with a compiled one; the stored interpreter results are
       what its runs are compared with. */
    fd = load(&obj, calls);
    tap_ok(fd >= 0 && compiled_per_function((int)fd, 3), "calls loads compiled, three functions listed");
    ok = fd >= 0;
    for (unsigned i = 0; ok && i < NR(call_inputs); i++) {
        uint32_t got = run((int)fd, &call_inputs[i], &ok);
        if (ok && got != interp[i]) {
            ok = 0;
            tap_diag("compiled input %u: %#x, interpreter %#x", i, got, interp[i]);
        }
    }
    tap_ok(ok, "the compiled calls give the interpreter's results");

    fd = load(&obj, loop);
    tap_ok(fd >= 0 && compiled_per_function((int)fd, 2), "loop loads compiled, two functions listed");
    ok = fd >= 0;
    for (unsigned i = 0; ok && i < NR(loop_inputs); i++) {
        uint32_t got = run((int)fd, &loop_inputs[i], &ok), want = loop_model(&loop_inputs[i]);
        if (ok && got != want) {
            ok = 0;
            tap_diag("loop input %u: %#x, want %#x", i, got, want);
        }
    }
    tap_ok(ok, "bpf_loop runs its callback as modelled (0, 1, 10 rounds, an early stop, too many)");

    struct bpf_elf_map *squares = bpf_elf_find_map(&obj, "squares"), *weights = bpf_elf_find_map(&obj, "weights");
    ok = squares && weights;
    for (uint32_t k = 0; ok && k < NR_SQUARES; k++) {
        uint64_t v = square_value(k);
        ok = update(squares->fd, &k, &v) == 0;
    }
    for (unsigned i = 0; ok && i < NR_HASH; i++) {
        uint64_t v = hash_value(hash_keys[i]);
        ok = update(weights->fd, &hash_keys[i], &v) == 0;
    }
    if (!ok)
        tap_diag("filling the maps failed");
    check_each(&obj, "each_array", each_array_model);
    check_each(&obj, "each_hash", each_hash_model);
    bpf_elf_close(&obj, 0, 0);
    return tap_done();
}
