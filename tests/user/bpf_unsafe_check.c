/*
 * Run as /init: unsafe programs refused and random programs run by the
 * interpreter and the JIT on the board (TAP).
 *
 * The table of lib/bpf_unsafe_table.h is loaded through bpf(), each row
 * as root or as nobody, and must fail with its error and a log line that
 * names the fault; a loop past the verifier's instruction budget fails
 * with its message within a bound. Loading as nobody follows
 * kernel.unprivileged_bpf_disabled: refused at 2 (the value at boot),
 * allowed at 0, refused at 1, which then cannot be undone.
 *
 * Then the random ALU and jump programs of lib/bpf_alu_random.h, from
 * fixed seeds, each loaded with the JIT on and with it off and run through
 * BPF_PROG_TEST_RUN on its context: the two runs and the instruction-set
 * model give the same hash of the registers, and every program without
 * the v4 instructions the JIT leaves to the interpreter is JIT-compiled.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bpf_alu_random.h"
#include "bpf_unsafe_table.h"
#include "tap.h"

typedef union bpf_attr bpf_attr;

enum {
    NR_RANDOM = 448,
    LOG_SIZE = 65536
};

static char log_buf[LOG_SIZE];

static long sys_bpf(int cmd, bpf_attr* attr)
{
    long r = syscall(361, cmd, attr, sizeof *attr);
    return r < 0 ? -errno : r;
}

static int write_knob(const char* path, const char* value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    long n = write(fd, value, strlen(value));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

static int read_knob(const char* path)
{
    char b[16] = {0};
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long n = read(fd, b, sizeof b - 1);
    close(fd);
    return n > 0 ? b[0] - '0' : -1;
}

#define UNPRIV "/proc/sys/kernel/unprivileged_bpf_disabled"
#define JIT "/proc/sys/net/core/bpf_jit_enable"

/* The descriptor, or -errno; the log in log_buf. */
static long load_level(unsigned type, unsigned flags, const bpf_insn* insns, unsigned cnt, unsigned level)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    log_buf[0] = 0;
    a.prog_load.prog_type = type;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = cnt;
    a.prog_load.prog_flags = flags;
    a.prog_load.log_level = level;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.log_size = LOG_SIZE;
    return sys_bpf(BPF_PROG_LOAD, &a);
}

static long load(unsigned type, unsigned flags, const bpf_insn* insns, unsigned cnt)
{
    return load_level(type, flags, insns, cnt, 1);
}

static long load_case(const struct bpf_unsafe_case* c, int map_fd)
{
    bpf_insn insns[BPF_UNSAFE_MAX_INSNS];
    bpf_unsafe_insns(c, insns, map_fd);
    return load(c->type, c->flags, insns, c->cnt);
}

static int create_map(void)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = 2; /* array */
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = 1;
    return (int)sys_bpf(BPF_MAP_CREATE, &a);
}

/* What a row gave: the error and whether its log line was there. */
struct outcome {
    long err;
    int logged;
    char tail[160];
};

static struct outcome run_case(const struct bpf_unsafe_case* c, int map_fd)
{
    struct outcome o;
    o.err = load_case(c, map_fd);
    if (o.err >= 0) {
        close((int)o.err);
        o.err = 0;
    }
    o.logged = strstr(log_buf, c->log) != 0;
    size_t len = strlen(log_buf);
    const char* from = log_buf + (len >= sizeof o.tail ? len - (sizeof o.tail - 1) : 0);
    memcpy(o.tail, from, strlen(from) + 1);
    return o;
}

static void report(const struct bpf_unsafe_case* c, struct outcome o, const char* as)
{
    if (!tap_ok(o.err == -c->err && o.logged, "%s%s: refused with errno %d, logging \"%s\"", as, c->name, c->err,
                c->log))
        tap_diag("got %ld, %s: %s", o.err, o.logged ? "logged" : "not logged", o.tail);
}

static void check_root_rows(int map_fd)
{
    for (unsigned i = 0; i < BPF_UNSAFE_NR; i++) {
        const struct bpf_unsafe_case* c = &bpf_unsafe_cases[i];
        if (c->unpriv)
            continue;
        struct outcome o = run_case(c, map_fd);
        report(c, o, "");
    }
    /* the same misaligned read without the strict flag is allowed */
    for (unsigned i = 0; i < BPF_UNSAFE_NR; i++) {
        struct bpf_unsafe_case c = bpf_unsafe_cases[i];
        if (!c.flags)
            continue;
        c.flags = 0;
        long r = load_case(&c, map_fd);
        if (!tap_ok(r >= 0, "%s: loads without the flag", c.name))
            tap_diag("got %ld: %.300s", r, log_buf);
        if (r >= 0)
            close((int)r);
    }
}

static void check_complexity(void)
{
    static bpf_insn insns[BPF_UNSAFE_LONG_LEN];
    bpf_unsafe_long_loop(insns);
    struct timespec t0, t1;
    tap_diag("walking to the instruction budget");
    clock_gettime(CLOCK_MONOTONIC, &t0);
    /* the statistics level: the walk's lines would fill any log */
    long r = load_level(1, 0, insns, BPF_UNSAFE_LONG_LEN, 4);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    if (!tap_ok(r == -E2BIG && strstr(log_buf, "BPF program is too large. Processed 1000001 insn"),
                "a loop past the instruction budget: E2BIG, \"BPF program is too large\""))
        tap_diag("got %ld: %.300s", r, log_buf);
    tap_diag("the refused walk took %ld ms", ms);
    if (!tap_ok(ms < 30000, "the walk to the instruction budget ends in bounded time"))
        tap_diag("took %ld ms", ms);
}

/* As nobody in a child: the plain socket filter's load and the rows
 * loaded unprivileged, each as an outcome down the pipe. */
static void nobody_child(int out, int map_fd)
{
    if (setgid(65534) || setuid(65534))
        _exit(2);
    static const bpf_insn plain[] = {{.code = 0xb7}, {.code = 0x95}};
    struct outcome o;
    memset(&o, 0, sizeof o);
    o.err = load(1, 0, plain, 2);
    if (o.err >= 0) {
        close((int)o.err);
        o.err = 0;
    }
    if (write(out, &o, sizeof o) != sizeof o)
        _exit(3);
    o.err = create_map();
    if (o.err >= 0) {
        close((int)o.err);
        o.err = 0;
    }
    if (write(out, &o, sizeof o) != sizeof o)
        _exit(3);
    for (unsigned i = 0; i < BPF_UNSAFE_NR; i++) {
        const struct bpf_unsafe_case* c = &bpf_unsafe_cases[i];
        if (!c->unpriv)
            continue;
        o = run_case(c, map_fd);
        if (write(out, &o, sizeof o) != sizeof o)
            _exit(3);
    }
    _exit(0);
}

/* Runs the child; the plain load's and the map's results, and the rows'
 * outcomes into rows. */
static int as_nobody(int map_fd, long* plain, long* map, struct outcome* rows)
{
    int p[2];
    if (pipe(p))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        nobody_child(p[1], map_fd);
    }
    close(p[1]);
    struct outcome o;
    int ok = read(p[0], &o, sizeof o) == sizeof o;
    *plain = o.err;
    ok = ok && read(p[0], &o, sizeof o) == sizeof o;
    *map = o.err;
    for (unsigned i = 0, k = 0; ok && i < BPF_UNSAFE_NR; i++)
        if (bpf_unsafe_cases[i].unpriv)
            ok = read(p[0], &rows[k++], sizeof o) == sizeof o;
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

static void check_nobody(int map_fd)
{
    struct outcome rows[BPF_UNSAFE_NR];
    long plain = 0, map = 0;

    tap_ok(read_knob(UNPRIV) == 2, "unprivileged_bpf_disabled is 2 at boot");
    int ran = as_nobody(map_fd, &plain, &map, rows) == 0;
    if (!tap_ok(ran && plain == -EPERM && map == -EPERM, "at 2 nobody can neither load nor create a map: EPERM"))
        tap_diag("ran %d, load %ld, map %ld", ran, plain, map);

    tap_ok(write_knob(UNPRIV, "0\n") == 0, "unprivileged_bpf_disabled set to 0");
    ran = as_nobody(map_fd, &plain, &map, rows) == 0;
    if (!tap_ok(ran && plain == 0 && map == 0, "at 0 nobody loads a socket filter and creates an array"))
        tap_diag("ran %d, load %ld, map %ld", ran, plain, map);
    for (unsigned i = 0, k = 0; i < BPF_UNSAFE_NR; i++)
        if (bpf_unsafe_cases[i].unpriv) {
            struct outcome o = ran ? rows[k] : (struct outcome){1, 0, ""};
            report(&bpf_unsafe_cases[i], o, "as nobody: ");
            k++;
        }

    tap_ok(write_knob(UNPRIV, "1\n") == 0, "unprivileged_bpf_disabled set to 1");
    ran = as_nobody(map_fd, &plain, &map, rows) == 0;
    if (!tap_ok(ran && plain == -EPERM && map == -EPERM, "at 1 nobody is refused again: EPERM"))
        tap_diag("ran %d, load %ld, map %ld", ran, plain, map);
    int back = write_knob(UNPRIV, "0\n");
    if (!tap_ok(back == -EPERM && read_knob(UNPRIV) == 1, "1 is final: writing 0 fails with EPERM"))
        tap_diag("write gave %d, value %d", back, read_knob(UNPRIV));
}

/* The program's return value for its context, or -errno (as a large
 * value) when it does not load or run; *jited the JIT image's length. */
static int64_t run_random(const bpf_insn* insns, unsigned n, const uint64_t ctx[10], unsigned* jited)
{
    long fd = load(31, BPF_F_SLEEPABLE, insns, n);
    if (fd < 0)
        return fd;
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    *jited = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a) == 0 ? info.jited_prog_len : 0;
    uint64_t c[10];
    memcpy(c, ctx, sizeof c);
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_in = (uintptr_t)c;
    a.test.ctx_size_in = BPF_ALU_RANDOM_CTX;
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a);
    close((int)fd);
    return r < 0 ? r : (int64_t)a.test.retval;
}

static void check_random(void)
{
    static bpf_insn insns[BPF_ALU_RANDOM_MAX];
    unsigned ran = 0, agree = 0, model_agree = 0, jit_set = 0, jited = 0, full_refused = 0;
    int shown = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (unsigned seed = 0; seed < NR_RANDOM; seed++) {
        /* one in four from the full set, which the JIT refuses */
        int full = seed >= 64 && seed % 4 == 3;
        unsigned n = bpf_alu_random_prog(seed, full, insns);
        uint64_t ctx[10];
        bpf_alu_random_ctx(seed, ctx);
        int bad = 0;
        uint32_t want = (uint32_t)bpf_alu_model_run(insns, n, ctx, &bad);
        unsigned jit_len = 0, interp_len = 0;
        write_knob(JIT, "1\n");
        int64_t jit = run_random(insns, n, ctx, &jit_len);
        write_knob(JIT, "0\n");
        int64_t interp = run_random(insns, n, ctx, &interp_len);
        ran += interp >= 0 && interp_len == 0;
        if (interp < 0 && shown++ < 5)
            tap_diag("seed %u: the interpreter's load or run: %lld: %s", seed, (long long)interp,
                     log_buf + (strlen(log_buf) > 240 ? strlen(log_buf) - 240 : 0));
        if (!bad && interp == (int64_t)want)
            model_agree++;
        else if (shown++ < 5)
            tap_diag("seed %u: interpreter 0x%llx, model 0x%x", seed, (long long)interp, want);
        if (full) {
            full_refused += jit == -524;
            continue;
        }
        jit_set++;
        jited += jit >= 0 && jit_len > 0;
        if (jit == interp)
            agree++;
        else if (shown++ < 5)
            tap_diag("seed %u: JIT 0x%llx, interpreter 0x%llx", seed, (long long)jit, (long long)interp);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    tap_diag("%u random programs in %ld ms, %u of them in the JIT's set", NR_RANDOM,
             (long)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000), jit_set);
    if (!tap_ok(ran == NR_RANDOM, "every random program loads and runs in the interpreter"))
        tap_diag("%u of %u", ran, NR_RANDOM);
    if (!tap_ok(model_agree == NR_RANDOM, "the interpreter matches the instruction-set model"))
        tap_diag("%u of %u", model_agree, NR_RANDOM);
    if (!tap_ok(jited == jit_set, "every program of the JIT's set is JIT-compiled"))
        tap_diag("%u of %u", jited, jit_set);
    if (!tap_ok(agree == jit_set, "the JIT and the interpreter return the same hash of the registers"))
        tap_diag("%u of %u", agree, jit_set);
    if (!tap_ok(full_refused == NR_RANDOM - jit_set, "the full set with the JIT on: ENOTSUPP"))
        tap_diag("%u of %u", full_refused, NR_RANDOM - jit_set);
}

int main(void)
{
    unsigned root_rows = 0, nobody_rows = 0, flagged = 0;
    for (unsigned i = 0; i < BPF_UNSAFE_NR; i++) {
        if (bpf_unsafe_cases[i].unpriv)
            nobody_rows++;
        else
            root_rows++;
        flagged += bpf_unsafe_cases[i].flags != 0;
    }
    tap_plan((int)(root_rows + flagged + 2 + 7 + nobody_rows + 5));
    tap_timeout(140);
    mount("proc", "/proc", "proc", 0, 0);
    int map_fd = create_map();
    if (map_fd < 0)
        tap_diag("map: %d", map_fd);
    check_root_rows(map_fd);
    check_complexity();
    check_nobody(map_fd);
    check_random();
    return tap_done();
}
