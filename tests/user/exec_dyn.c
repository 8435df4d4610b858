/*
 * The fourth stage of the exec chain: a fixed-address program whose
 * header table names the interpreter /lib/exec-ld, which runs first and
 * jumps here. It checks that its auxiliary vector describes itself and the
 * interpreter's load address, then starts a second thread that executes
 * the last stage while this one waits: the exec must end this thread and
 * give the executing one the process id.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <sys/syscall.h>

#include "exec_stage.h"

/* The program interpreter, in a section the link turns into PT_INTERP. */
__attribute__((used, section(".interp"))) static const char interp[] = "/lib/exec-ld";

static char thread_stack[16384] __attribute__((aligned(16)));
static char pass[12], leader[12], tid[12];

static void decimal(char *buf, long v)
{
    int saved = stage_failed;
    stage_failed = (int)v;
    stage_pass(buf);
    stage_failed = saved;
}

static int second_thread(void *arg)
{
    (void)arg;
    decimal(tid, syscall(SYS_gettid));
    char *next_argv[] = {"exec-last", pass, leader, tid, NULL};
    char *next_envp[] = {"STAGE=thread", NULL};
    syscall(SYS_execve, "/bin/exec-last", next_argv, next_envp);
    syscall(SYS_exit_group, 73);
    return 0;
}

int main(int argc, char **argv, char **envp)
{
    unsigned long *auxv = stage_auxv(envp);
    struct expect e = {0};
    unsigned long v;

    stage_take(argc, argv, 70);
    check(71, argc == 2 && strcmp(argv[0], "exec-dyn") == 0);
    check(72, envp[0] && strcmp(envp[0], "STAGE=interp") == 0 && envp[1] == NULL);
    check(74, expect_for("dyn", &e) && e.type == 2);
    check(75, aux_get(auxv, AT_ENTRY, &v) && v == e.entry);
    check(76, aux_get(auxv, AT_PHDR, &v) && v == e.phdr);
    check(77, aux_get(auxv, AT_PHNUM, &v) && v == e.phnum);
    check(78, aux_get(auxv, AT_BASE, &v) && v != 0 && (v & 4095) == 0);
    check(79, aux_get(auxv, AT_EXECFN, &v) && strcmp((const char *)v, "/bin/exec-dyn") == 0);

    stage_pass(pass);
    decimal(leader, getpid());
    if (clone(second_thread, thread_stack + sizeof thread_stack,
              CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, NULL) < 0)
        _exit(stage_failed ? stage_failed : 80);
    /* The second thread's exec ends this thread. */
    for (;;)
        sched_yield();
}
