/*
 * The program interpreter of the exec chain's fourth stage, at
 * /lib/exec-ld: a static position-independent program the kernel loads
 * beside the program that names it. It checks that the kernel reported its
 * load address as AT_BASE and the program's own entry and header table,
 * then jumps to the program's entry with the stack as the kernel built it.
 * A failed check ends the process with the check's number.
 */
#include "exec_pie_rt.h"

unsigned long pie_main(unsigned long base, unsigned long *sp)
{
    int argc = (int)sp[0];
    char **argv = (char **)(sp + 1);
    char **envp = argv + argc + 1;
    unsigned long *auxv = pie_auxv(envp);
    unsigned long e[5] = {0}, v, entry = 0;

    pie_check(60, argc == 2 && pie_streq(argv[0], "exec-dyn"));
    pie_check(61, base != 0 && (base & 4095) == 0);
    pie_check(62, pie_aux(auxv, AT_BASE, &v) && v == base);
    pie_check(63, pie_expect("dyn", e) && e[0] == 2);
    pie_check(64, pie_aux(auxv, AT_ENTRY, &entry) && entry == e[1]);
    pie_check(65, pie_aux(auxv, AT_PHDR, &v) && v == e[2]);
    pie_check(66, pie_aux(auxv, AT_PHNUM, &v) && v == e[3]);
    pie_check(67, pie_aux(auxv, AT_EXECFN, &v) && pie_streq((const char *)v, "/bin/exec-dyn"));
    if (pie_failed) {
        /* A failure handed on by an earlier stage is the first one. */
        int earlier = 0;
        for (const char *p = argc >= 2 ? argv[1] : ""; *p >= '0' && *p <= '9'; p++)
            earlier = earlier * 10 + (*p - '0');
        pie_exit(earlier ? earlier : pie_failed);
    }
    return entry;
}
