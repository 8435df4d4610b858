/*
 * Run as /init: the BPF engine cases through bpf() (TAP). The cases are
 * the ones the kernel's "bpf_jit_selftest" runs inside the kernel
 * (tools/gen-bpf-interp-cases, for this board's byte order, with the
 * reference evaluator's answers): edge operands of every operation,
 * random ALU, jump, stack and atomic programs, and clang objects. Here
 * each case is loaded as a syscall program, once with bpf_jit_enable at 0
 * and once at 1, and run by BPF_PROG_TEST_RUN on its 160-byte context:
 * for every case the verifier accepts, the two runs must give the same
 * return value and context bytes as each other and as the evaluator.
 * The cases' generator leaves operands the engines ignore (the constant
 * of a register-source operation, the source of a negation or byte swap)
 * at random values, which the verifier refuses as reserved fields: those
 * are cleared first, and R0 and R2-R9 are set to 0 first, as the evaluator
 * starts them, so the verifier sees them set; neither changes an answer.
 * A case the JIT cannot compile (64-bit division by a register, signed
 * division, sign extension, 64-bit atomics...) fails its load at 1 with
 * ENOTSUPP; it then runs in the interpreter only, against the evaluator.
 * Cases the verifier refuses (registers it cannot prove set, helper
 * numbers the cases' stubs take, probe loads) are counted, not run; the
 * random programs read every input first and must all be accepted.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bpf_selftest_cases.h"
#include "orvek/bpf_abi.h"
#include "tap.h"

#define NR(a) (sizeof(a) / sizeof((a)[0]))
#define MAX_INSNS 4096
/* The kernel's error for what the JIT cannot compile. */
#define ENOTSUPP 524
/* The registers set to 0 before a case's code, as the evaluator starts. */
#define NR_ZEROED 9

typedef struct bpf_insn bpf_insn;
typedef union bpf_attr bpf_attr;

static long sys_bpf(int cmd, bpf_attr *attr)
{
    long r = syscall(361, cmd, attr, sizeof *attr);
    return r < 0 ? -errno : r;
}

static int set_jit(int on)
{
    int fd = open("/proc/sys/net/core/bpf_jit_enable", O_WRONLY);
    int ok = fd >= 0 && write(fd, on ? "1\n" : "0\n", 2) == 2;
    if (fd >= 0)
        close(fd);
    return ok;
}

static bpf_insn insns[MAX_INSNS];
static char log_buf[1 << 16];

/* Clears the fields the engines ignore and the verifier wants zero. */
static void clear_reserved(bpf_insn *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        unsigned code = p[i].code, cls = code & 7, op = code & 0xf0;
        if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
            i++;
            continue;
        }
        if (cls == BPF_ALU || cls == BPF_ALU64) {
            if (op == BPF_NEG) {
                p[i].src_reg = 0;
                p[i].imm = 0;
            } else if (op == BPF_END) {
                p[i].src_reg = 0;
            } else if (code & BPF_X) {
                p[i].imm = 0;
            }
        } else if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_JA && op != BPF_CALL && op != BPF_EXIT &&
                   (code & BPF_X)) {
            p[i].imm = 0;
        }
    }
}

/* The case's program as a syscall program: its descriptor, or -errno. */
static long load(const bpf_interp_case *c, unsigned *jited_len)
{
    if (c->len + NR_ZEROED > MAX_INSNS)
        return -E2BIG;
    static const unsigned char zeroed[NR_ZEROED] = {0, 2, 3, 4, 5, 6, 7, 8, 9};
    for (unsigned r = 0; r < NR_ZEROED; r++) {
        memset(&insns[r], 0, sizeof insns[r]);
        insns[r].code = BPF_ALU64 | BPF_MOV | BPF_K;
        insns[r].dst_reg = zeroed[r];
    }
    memcpy(insns + NR_ZEROED, c->insns, c->len * sizeof(bpf_insn));
    clear_reserved(insns + NR_ZEROED, c->len);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = BPF_PROG_TYPE_SYSCALL;
    a.prog_load.prog_flags = BPF_F_SLEEPABLE;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = c->len + NR_ZEROED;
    a.prog_load.log_level = 1;
    a.prog_load.log_buf = (uintptr_t)log_buf;
    a.prog_load.log_size = sizeof log_buf;
    log_buf[0] = 0;
    long fd = sys_bpf(BPF_PROG_LOAD, &a);
    if (fd < 0)
        return fd;
    struct bpf_prog_info info;
    memset(&info, 0, sizeof info);
    memset(&a, 0, sizeof a);
    a.info.bpf_fd = (unsigned)fd;
    a.info.info_len = sizeof info;
    a.info.info = (uintptr_t)&info;
    *jited_len = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &a) == 0 ? info.jited_prog_len : 0;
    return fd;
}

/* Runs the program on the case's context: 0 with the return value and the
 * context after the run, or -errno. */
static long run(long fd, const bpf_interp_case *c, uint32_t *ret, unsigned char ctx[BPF_INTERP_CTX])
{
    memcpy(ctx, c->ctx_in, BPF_INTERP_CTX);
    bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.ctx_in = (uintptr_t)ctx;
    a.test.ctx_size_in = BPF_INTERP_CTX;
    long r = sys_bpf(BPF_PROG_TEST_RUN, &a);
    *ret = a.test.retval;
    return r;
}

struct group {
    const char *what;
    int all_load; /* every case must be accepted */
    unsigned cases, accepted, compiled, jit_refused;
    int bad; /* a case failed, or loaded only once */
};

static struct group groups[] = {
    {"edge operands of every operation", 0, 0, 0, 0, 0, 0},
    {"random ALU, jump, stack and atomic programs", 1, 0, 0, 0, 0, 0},
    {"clang-19 objects", 0, 0, 0, 0, 0, 0},
};

static struct group *group_of(const char *name)
{
    if (strncmp(name, "random", 6) == 0)
        return &groups[1];
    if (strstr(name, ".o "))
        return &groups[2];
    return &groups[0];
}

/* One case through both loads. */
static void check_case(const bpf_interp_case *c)
{
    struct group *g = group_of(c->name);
    g->cases++;
    long fd[2];
    unsigned len[2] = {0, 0};
    for (int jit = 0; jit < 2; jit++) {
        set_jit(jit);
        fd[jit] = load(c, &len[jit]);
    }
    if (fd[0] >= 0 && fd[1] == -ENOTSUPP) {
        g->jit_refused++;
        fd[1] = -1;
    } else if (fd[0] < 0 || fd[1] < 0) {
        if (g->all_load || (fd[0] < 0) != (fd[1] < 0)) {
            size_t n = strlen(log_buf);
            tap_diag("%s: loads %ld and %ld; the log ends: %s", c->name, fd[0], fd[1], log_buf + (n > 200 ? n - 200 : 0));
        }
        if ((fd[0] < 0) != (fd[1] < 0))
            g->bad = 1;
        for (int k = 0; k < 2; k++)
            if (fd[k] >= 0)
                close((int)fd[k]);
        return;
    }
    g->accepted++;
    if (fd[1] >= 0 && len[1] && !len[0])
        g->compiled++;
    uint32_t ret[2];
    static unsigned char ctx[2][BPF_INTERP_CTX];
    long r0 = run(fd[0], c, &ret[0], ctx[0]);
    long r1 = r0;
    ret[1] = ret[0];
    memcpy(ctx[1], ctx[0], BPF_INTERP_CTX);
    if (fd[1] >= 0) {
        r1 = run(fd[1], c, &ret[1], ctx[1]);
        close((int)fd[1]);
    }
    close((int)fd[0]);
    int ok = r0 == 0 && r1 == 0 && ret[0] == ret[1] && ret[0] == (uint32_t)c->r0 &&
             memcmp(ctx[0], ctx[1], BPF_INTERP_CTX) == 0 && memcmp(ctx[0], c->ctx_out, BPF_INTERP_CTX) == 0;
    if (ok)
        return;
    g->bad = 1;
    tap_diag("%s: runs %ld/%ld, interpreter %#x, JIT %#x, evaluator %#x", c->name, r0, r1, ret[0], ret[1],
             (uint32_t)c->r0);
    for (unsigned k = 0; k < BPF_INTERP_CTX; k += 8) {
        int a = memcmp(ctx[0] + k, c->ctx_out + k, 8) != 0, b = memcmp(ctx[1] + k, c->ctx_out + k, 8) != 0;
        if (a || b)
            tap_diag("  context bytes %u..%u differ from the evaluator's:%s%s", k, k + 7, a ? " interpreter" : "",
                     b ? " JIT" : "");
    }
}

int main(void)
{
    tap_plan((int)NR(groups) + 1);
    tap_timeout(600);
    mkdir("/proc", 0555);
    tap_ok(mount("proc", "/proc", "proc", 0, 0) == 0 && set_jit(1) && set_jit(0),
           "bpf_jit_enable can be turned on and off");
    for (unsigned i = 0; i < NR(bpf_interp_cases); i++)
        check_case(&bpf_interp_cases[i]);
    for (unsigned i = 0; i < NR(groups); i++) {
        struct group *g = &groups[i];
        int ok = g->cases && g->accepted && !g->bad && (!g->all_load || g->accepted == g->cases);
        tap_ok(ok, "%s: the interpreter, the JIT and the evaluator agree on every accepted case", g->what);
        tap_diag("%s: %u cases, %u accepted: %u compiled, %u refused by the JIT (interpreter only)", g->what,
                 g->cases, g->accepted, g->compiled, g->jit_refused);
    }
    set_jit(0);
    return tap_done();
}
