/*
 * Run as /init: the verifier's checks before the walk through bpf() on the
 * board (TAP). Hand-written programs that the subprogram, jump-range,
 * control-flow, 64-bit-load and stack checks refuse, each with its error,
 * and programs that pass them; then the clang corpus (/corpus.o, compiled
 * with --target=bpfeb, its subprogram and loop programs) through the
 * object loader.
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
    {"a loop loads with CAP_BPF", 1, {MOV0, JEQ(0, 0, -1), EXIT}, 3, 0},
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
};

#define NR_RAW (sizeof raw_cases / sizeof raw_cases[0])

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

int main(void)
{
    tap_plan((int)NR_RAW + 3);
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
    return tap_done();
}
