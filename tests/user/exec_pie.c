/*
 * The second stage of the exec chain: a static position-independent
 * program (no interpreter), placed wherever the mapping service chose. It
 * checks its vectors, that the auxiliary vector's addresses are its ELF
 * header's values moved by its load base, then executes a "#!" script.
 */
#include "exec_pie_rt.h"

unsigned long pie_main(unsigned long base, unsigned long *sp)
{
    int argc = (int)sp[0];
    char **argv = (char **)(sp + 1);
    char **envp = argv + argc + 1;
    unsigned long *auxv = pie_auxv(envp);
    unsigned long e[5] = {0}, v;

    pie_check(20, argc == 4 && pie_streq(argv[0], "exec-pie") && argv[4] == 0);
    pie_check(21, argc == 4 && pie_streq(argv[2], "second argument"));
    /* The longest argument string arrives whole. */
    unsigned long len = 0;
    if (argc == 4)
        while (argv[3][len] == 'b')
            len++;
    pie_check(33, argc == 4 && len == 0x1FFFF && argv[3][len] == 0);
    pie_check(22, envp[0] && pie_streq(envp[0], "STAGE=pie") && envp[1] &&
                      pie_streq(envp[1], "HOME=/") && !envp[2]);
    pie_check(23, pie_expect("pie", e) && e[0] == 3);
    /* Placed at an address aligned to its largest segment alignment. */
    pie_check(24, base != 0 && e[4] >= 4096 && (base & (e[4] - 1)) == 0);
    pie_check(25, pie_aux(auxv, AT_ENTRY, &v) && v == base + e[1]);
    pie_check(26, pie_aux(auxv, AT_PHDR, &v) && v == base + e[2]);
    pie_check(27, pie_aux(auxv, AT_PHNUM, &v) && v == e[3]);
    pie_check(28, pie_aux(auxv, AT_BASE, &v) && v == 0);
    pie_check(29, pie_aux(auxv, AT_EXECFN, &v) && pie_streq((const char *)v, "/bin/exec-pie"));
    pie_check(30, pie_aux(auxv, AT_PAGESZ, &v) && v == 4096);
    pie_check(31, pie_aux(auxv, AT_SECURE, &v) && v == 0);

    /* A failure handed on from the first stage wins over this stage's. */
    const char *pass = argc >= 2 ? argv[1] : "20";
    char own[4] = {0};
    if (pie_streq(pass, "0") && pie_failed) {
        own[0] = (char)('0' + pie_failed / 10);
        own[1] = (char)('0' + pie_failed % 10);
        pass = own;
    }
    char *next_argv[] = {"replaced-by-the-script-path", (char *)pass, "tail", 0};
    char *next_envp[] = {"STAGE=script", 0};
    sys3(SYS_execve, (long)"/bin/exec-script", (long)next_argv, (long)next_envp);
    pie_exit(32);
}
