/*
 * Run as /init: the verifier's checks before the walk through bpf() on the
 * board (TAP). Hand-written programs that the subprogram, jump-range,
 * control-flow, 64-bit-load and stack checks refuse, each with its error,
 * a helper call of a type without helpers, and programs that pass them;
 * then the clang corpus (/corpus.o, compiled with --target=bpfeb, its
 * subprogram and loop programs) through the object loader, and the
 * global-function programs (/globals.o) with their BTF: the accepted calls
 * load, the refused ones fail with their errors. A signal
 * during a long check ends it with EAGAIN; last, as nobody (with
 * unprivileged loads allowed), the walk's verdict on programs that leak a
 * pointer, loop or pass.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "bpf_elf.h"
#include "tap.h"

static long sys_bpf(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    (void)ctx;
    long r = syscall(361, cmd, attr, size);
    return r < 0 ? -errno : r;
}

#define I(c, d, s, o, k) {.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (k)}
#define MOV0 I(0xb7, 0, 0, 0, 0)
#define EXIT I(0x95, 0, 0, 0, 0)
#define JA(o) I(0x05, 0, 0, o, 0)
#define JEQ(r, k, o) I(0x15, r, 0, o, k)
#define CALL_SUB(rel) I(0x85, 0, 1, 0, rel)
#define LD64(r, kind, lo) I(0x18, r, kind, 0, lo), I(0, 0, 0, 0, 0)

/* -errno of the load, or 0 (the descriptor closed). */
static long load(unsigned type, const bpf_insn *insns, unsigned cnt, unsigned flags)
{
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = type;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = cnt;
    a.prog_load.prog_flags = flags;
    long r = sys_bpf(BPF_PROG_LOAD, &a, sizeof a, 0);
    if (r >= 0) {
        close((int)r);
        r = 0;
    }
    return r;
}

struct raw_case {
    const char *name;
    unsigned type;
    bpf_insn insns[20];
    unsigned cnt;
    long err;
};

static const struct raw_case raw_cases[] = {
    {"a plain socket filter loads", 1, {MOV0, EXIT}, 2, 0},
    /* A socket filter's context accesses are rewritten after the walk, so
     * the walk's verdict holds for a loader with CAP_BPF too. */
    {"a loop with CAP_BPF: EINVAL", 1, {MOV0, JEQ(0, 0, -1), EXIT}, 3, -EINVAL},
    {"a subprogram call loads", 1, {CALL_SUB(1), EXIT, MOV0, EXIT}, 4, 0},
    {"unreachable code: EINVAL", 1, {MOV0, EXIT, EXIT}, 3, -EINVAL},
    {"a last instruction that is no exit: EINVAL", 1, {MOV0, JEQ(1, 0, -2)}, 2, -EINVAL},
    {"a jump past the end: EINVAL", 1, {MOV0, JA(3), EXIT}, 3, -EINVAL},
    {"a jump into a 64-bit load: EINVAL", 1, {MOV0, JEQ(1, 0, 1), LD64(0, 0, 7), EXIT}, 5, -EINVAL},
    {"a 64-bit load as the last instruction: EINVAL", 1, {MOV0, I(0x18, 0, 0, 0, 1)}, 2, -EINVAL},
    {"an unknown opcode: EINVAL", 1, {I(0xff, 0, 0, 0, 0), MOV0, EXIT}, 3, -EINVAL},
    {"a map load of a closed descriptor: EBADF", 1, {LD64(1, 1, 900), MOV0, EXIT}, 4, -EBADF},
    {"a call to nowhere: EINVAL", 1, {CALL_SUB(40), EXIT}, 2, -EINVAL},
    {"eight nested calls: E2BIG", 1,
     {CALL_SUB(1), EXIT, CALL_SUB(1), EXIT, CALL_SUB(1), EXIT, CALL_SUB(1), EXIT, CALL_SUB(1), EXIT, CALL_SUB(1), EXIT,
      CALL_SUB(1), EXIT, CALL_SUB(1), EXIT, MOV0, EXIT},
     18, -E2BIG},
    {"a syscall program that is not sleepable: EINVAL", 31, {MOV0, EXIT}, 2, -EINVAL},
    /* The call gets its helper's address from the type's helper set. */
    {"a socket filter calling bpf_get_prandom_u32 loads", 1, {I(0x85, 0, 0, 0, 7), MOV0, EXIT}, 3, 0},
};

#define NR_RAW (sizeof raw_cases / sizeof raw_cases[0])

#define MOV_R0_R10 I(0xbf, 0, 10, 0, 0)

static const struct raw_case nobody_cases[] = {
    {"as nobody a plain socket filter loads", 1, {MOV0, EXIT}, 2, 0},
    {"as nobody a pointer returned: EACCES", 1, {MOV_R0_R10, EXIT}, 2, -EACCES},
    {"as nobody a loop: EINVAL", 1, {MOV0, JEQ(0, 0, -1), EXIT}, 3, -EINVAL},
};

#define NR_NOBODY (sizeof nobody_cases / sizeof nobody_cases[0])

static void on_alarm(int sig)
{
    (void)sig;
}

/* 4000 rounds of a 502-instruction loop body: far more than a 10 ms timer
 * lets the check run. */
static void check_signal(void)
{
    static bpf_insn insns[505];
    unsigned n = 0;
    insns[n++] = (bpf_insn)I(0xb7, 1, 0, 0, 0);
    for (int i = 0; i < 500; i++)
        insns[n++] = (bpf_insn)I(0xb7, 2, 0, 0, i);
    insns[n++] = (bpf_insn)I(0x07, 1, 0, 0, 1);
    insns[n++] = (bpf_insn)I(0xa5, 1, 0, -502, 4000);
    insns[n++] = (bpf_insn)MOV0;
    insns[n++] = (bpf_insn)EXIT;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    struct itimerval t = {.it_value = {.tv_sec = 0, .tv_usec = 10000}};
    setitimer(ITIMER_REAL, &t, 0);
    long r = load(1, insns, n, 0);
    if (!tap_ok(r == -EAGAIN, "a signal during a long check: EAGAIN"))
        tap_diag("got %ld", r);
}

static void check_nobody(void)
{
    int knob = open("/proc/sys/kernel/unprivileged_bpf_disabled", O_WRONLY);
    if (knob < 0 || write(knob, "0\n", 2) != 2)
        tap_diag("unprivileged_bpf_disabled: errno %d", errno);
    if (knob >= 0)
        close(knob);
    if (setgid(65534) || setuid(65534))
        tap_diag("setuid: errno %d", errno);
    for (unsigned i = 0; i < NR_NOBODY; i++) {
        const struct raw_case *c = &nobody_cases[i];
        long r = load(c->type, c->insns, c->cnt, 0);
        if (!tap_ok(r == c->err, "%s", c->name))
            tap_diag("got %ld", r);
    }
}

static void check_corpus(void)
{
    static const char *const progs[] = {"subprogs", "loop"};
    struct bpf_elf_obj obj;
    int opened = bpf_elf_open_file(&obj, "/corpus.o") == 0;
    if (!tap_ok(opened, "the clang corpus opens")) {
        tap_diag("%s", obj.err);
        for (unsigned i = 0; i < sizeof progs / sizeof progs[0]; i++)
            tap_ok(0, "corpus %s loads", progs[i]);
        return;
    }
    for (unsigned i = 0; i < sizeof progs / sizeof progs[0]; i++) {
        struct bpf_elf_prog *p = bpf_elf_find_prog(&obj, progs[i]);
        int ok = p && bpf_elf_load_prog(&obj, p, sys_bpf, 0, 0, 0, 0) == 0 && p->fd >= 0;
        if (!tap_ok(ok, "corpus %s loads", progs[i]) && p)
            tap_diag("%s", obj.err);
        if (p && p->fd >= 0) {
            close(p->fd);
            p->fd = -1;
        }
    }
    bpf_elf_close(&obj, 0, 0);
}

/* The loader's bpf() that remembers the last program load's result. */
static long last_load;
static long sys_bpf_last(int cmd, bpf_attr *attr, unsigned int size, void *ctx)
{
    long r = sys_bpf(cmd, attr, size, ctx);
    if (cmd == BPF_PROG_LOAD)
        last_load = r;
    return r;
}

static const struct {
    const char *name;
    long err;
} global_cases[] = {
    {"scalars", 0},
    {"memory", 0},
    {"memory_null", 0},
    {"memory_long", 0},
    {"statics", 0},
    {"no_null_check", -EACCES},
    {"memory_short", -EINVAL},
    {"returns_pointer", -EINVAL},
};
#define NR_GLOBAL (sizeof global_cases / sizeof global_cases[0])

static void check_globals(void)
{
    struct bpf_elf_obj obj;
    int opened = bpf_elf_open_file(&obj, "/globals.o") == 0 && bpf_elf_load_btf(&obj, sys_bpf_last, 0) == 0 &&
                 bpf_elf_relocate(&obj) == 0;
    if (!tap_ok(opened, "the global-function programs open with their BTF"))
        tap_diag("%s", obj.err);
    for (unsigned i = 0; i < NR_GLOBAL; i++) {
        struct bpf_elf_prog *p = opened ? bpf_elf_find_prog(&obj, global_cases[i].name) : 0;
        last_load = -ENOENT;
        if (p)
            bpf_elf_load_prog(&obj, p, sys_bpf_last, 0, 0, 0, 0);
        long r = last_load < 0 ? last_load : 0;
        if (!tap_ok(r == global_cases[i].err, "global functions: %s", global_cases[i].name))
            tap_diag("got %ld: %s", r, obj.err);
        if (p && p->fd >= 0) {
            close(p->fd);
            p->fd = -1;
        }
    }
    if (opened)
        bpf_elf_close(&obj, 0, 0);
}

int main(void)
{
    tap_plan((int)NR_RAW + 3 + 1 + (int)NR_GLOBAL + 1 + (int)NR_NOBODY);
    tap_timeout(60);
    /* Programs run in the interpreter: the JIT knob goes to 0 first. */
    mount("proc", "/proc", "proc", 0, 0);
    int knob = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    if (knob < 0 || write(knob, "0\n", 2) != 2)
        tap_diag("bpf_jit_enable: errno %d", errno);
    if (knob >= 0)
        close(knob);
    for (unsigned i = 0; i < NR_RAW; i++) {
        const struct raw_case *c = &raw_cases[i];
        long r = load(c->type, c->insns, c->cnt, 0);
        if (!tap_ok(r == c->err, "%s", c->name))
            tap_diag("got %ld", r);
    }
    check_corpus();
    check_globals();
    check_signal();
    check_nobody();
    return tap_done();
}
