/*
 * The last stage of the exec chain, executed by a second thread of the
 * previous one: it must be the only thread left, under the process id of
 * the old leader, and the executing thread's old thread id must be gone.
 * Its exit status is the first failed check of the whole chain, 0 when
 * every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>

#include "exec_stage.h"

int main(int argc, char **argv, char **envp)
{
    unsigned long *auxv = stage_auxv(envp);
    unsigned long v;

    stage_take(argc, argv, 90);
    check(91, argc == 4 && strcmp(argv[0], "exec-last") == 0);
    check(92, envp[0] && strcmp(envp[0], "STAGE=thread") == 0 && envp[1] == NULL);
    long old_leader = argc == 4 ? atol(argv[2]) : -1;
    long old_tid = argc == 4 ? atol(argv[3]) : -1;
    check(93, old_tid > 0 && old_tid != old_leader);
    check(94, getpid() == old_leader);
    check(95, syscall(SYS_gettid) == getpid());
    errno = 0;
    check(96, syscall(SYS_tgkill, getpid(), old_tid, 0) == -1 && errno == ESRCH);
    check(97, syscall(SYS_tgkill, getpid(), getpid(), 0) == 0);
    check(98, aux_get(auxv, AT_EXECFN, &v) && strcmp((const char *)v, "/bin/exec-last") == 0);
    check(99, aux_get(auxv, AT_BASE, &v) && v == 0);
    _exit(stage_failed);
}
