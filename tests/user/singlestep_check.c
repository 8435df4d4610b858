/*
 * Run as /init (TAP): a traced child is single-stepped through a two-word
 * loop (an add to r3 and a branch back). The debug interrupt of each step is
 * a critical-level exception taken from user mode; its SIGTRAP must stop the
 * child on that exception's way back, after exactly one instruction, and the
 * tracer must read the registers of that exception. The board runs it with
 * and without user-access protection ("nosmap"), whose address-space switch
 * the exception's way back must also make.
 */
#include <signal.h>
#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

/* Offsets of the saved r3, nip and trap in the register set ptrace shows. */
#define PT_R3_OFFSET (3 * 4)
#define PT_NIP_OFFSET (32 * 4)
#define PT_TRAP_OFFSET (40 * 4)
/* The trap word of a debug interrupt: the vector's number with the mark of
 * a critical-level frame. */
#define TRAP_DEBUG_CRIT 0x7d2
#define STEPS 6

/* The loop the child is stepped through; it never returns. */
extern const char step_loop[], step_loop_branch[];
__asm__(".text\n"
        ".globl step_loop\n"
        ".type step_loop, @function\n"
        "step_loop:\n"
        "    addi 3, 3, 1\n"
        ".globl step_loop_branch\n"
        "step_loop_branch:\n"
        "    b step_loop\n"
        ".size step_loop, . - step_loop\n");

static long peek(pid_t pid, long offset)
{
    return ptrace(PTRACE_PEEKUSER, pid, (void *)offset, 0);
}

static int stopped_by(pid_t pid, int sig)
{
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return 0;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != sig) {
        tap_diag("wait status 0x%x, wanted a stop by signal %d", status, sig);
        return 0;
    }
    return 1;
}

int main(void)
{
    tap_plan(3 + 2 * STEPS);
    tap_timeout(30);

    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        _exit(1);
    }
    tap_ok(pid > 0 && stopped_by(pid, SIGSTOP), "the traced child stops with SIGSTOP");

    /* Into the loop with r3 = 0. */
    int set = ptrace(PTRACE_POKEUSER, pid, (void *)PT_NIP_OFFSET, (void *)step_loop) == 0 &&
              ptrace(PTRACE_POKEUSER, pid, (void *)PT_R3_OFFSET, 0) == 0;
    tap_ok(set && peek(pid, PT_NIP_OFFSET) == (long)step_loop, "nip and r3 set to the loop's start");

    for (int i = 0; i < STEPS; i++) {
        /* Even steps run the add, odd ones the branch back. */
        uintptr_t want_nip = (uintptr_t)(i % 2 ? step_loop : step_loop_branch);
        long want_r3 = i / 2 + 1;
        int stopped = ptrace(PTRACE_SINGLESTEP, pid, 0, 0) == 0 && stopped_by(pid, SIGTRAP);
        tap_ok(stopped, "step %d stops with SIGTRAP", i + 1);
        long nip = peek(pid, PT_NIP_OFFSET), r3 = peek(pid, PT_R3_OFFSET), trap = peek(pid, PT_TRAP_OFFSET);
        if (!tap_ok(stopped && (uintptr_t)nip == want_nip && r3 == want_r3 && trap == TRAP_DEBUG_CRIT,
                    "step %d ran one instruction and stopped in its debug interrupt", i + 1))
            tap_diag("nip %#lx r3 %ld trap %#lx, wanted nip %#lx r3 %ld trap %#x", nip, r3, trap,
                     (unsigned long)want_nip, want_r3, TRAP_DEBUG_CRIT);
    }

    kill(pid, SIGKILL);
    int status;
    tap_ok(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
           "the child is killed");
    return tap_done();
}
