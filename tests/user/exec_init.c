/*
 * The first stage of the exec chain, run as /init: checks its own argument
 * and environment vectors and its auxiliary vector against the values the
 * build read from its ELF headers, then executes the position-independent
 * stage. A failed exec ends the boot at once with that check's number.
 */
#include "exec_stage.h"

int main(int argc, char **argv, char **envp)
{
    unsigned long *auxv = stage_auxv(envp);
    struct expect e = {0};
    unsigned long v;

    check(1, argc == 1 && argv[0] && strcmp(argv[0], "/init") == 0 && argv[1] == NULL);
    int home = 0, term = 0;
    for (char **p = envp; *p; p++) {
        home |= strcmp(*p, "HOME=/") == 0;
        term |= strcmp(*p, "TERM=orvek") == 0;
    }
    check(2, home && term);
    check(3, expect_for("init", &e) && e.type == 2);
    check(4, aux_get(auxv, AT_PHDR, &v) && v == e.phdr);
    check(5, aux_get(auxv, AT_PHNUM, &v) && v == e.phnum);
    check(6, aux_get(auxv, AT_ENTRY, &v) && v == e.entry);
    check(7, aux_get(auxv, AT_PAGESZ, &v) && v == 4096);
    check(8, aux_get(auxv, AT_BASE, &v) && v == 0);
    check(9, aux_get(auxv, AT_EXECFN, &v) && strcmp((const char *)v, "/init") == 0);
    /* 16 random bytes that can be read: copying them must not fault. */
    unsigned char rnd[16];
    check(10, aux_get(auxv, AT_RANDOM, &v) && v != 0);
    if (v)
        memcpy(rnd, (const void *)v, sizeof rnd);
    check(11, aux_get(auxv, AT_SECURE, &v) && v == 0);
    check(12, aux_get(auxv, AT_PHENT, &v) && v == 32);
    check(13, aux_or(auxv, AT_UID, 1) == 0 && aux_or(auxv, AT_EUID, 1) == 0);
    check(14, getpid() == 1);

    char pass[12];
    char *next_argv[] = {"exec-pie", stage_pass(pass), "second argument", NULL};
    char *next_envp[] = {"STAGE=pie", "HOME=/", NULL};
    execve("/bin/exec-pie", next_argv, next_envp);
    _exit(15);
}
