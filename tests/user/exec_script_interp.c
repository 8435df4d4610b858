/*
 * The third stage of the exec chain: the interpreter named by the first
 * line of /bin/exec-script. It checks the argument list the "#!" loader
 * made (interpreter path, the one argument with its inner blanks kept and
 * its trailing blanks dropped, the script's path, then the caller's
 * argv[1] onwards) and executes a program that names an interpreter.
 */
#include "exec_stage.h"

int main(int argc, char **argv, char **envp)
{
    unsigned long *auxv = stage_auxv(envp);
    struct expect e = {0};
    unsigned long v;

    stage_take(argc >= 4 ? argc - 2 : 0, argv + 2, 40);
    check(41, argc == 5 && strcmp(argv[0], "/bin/exec-script-interp") == 0);
    check(42, argc == 5 && strcmp(argv[1], "one  arg") == 0);
    check(43, argc == 5 && strcmp(argv[2], "/bin/exec-script") == 0);
    check(44, argc == 5 && strcmp(argv[4], "tail") == 0 && argv[5] == NULL);
    check(45, envp[0] && strcmp(envp[0], "STAGE=script") == 0 && envp[1] == NULL);
    check(46, aux_get(auxv, AT_EXECFN, &v) && strcmp((const char *)v, "/bin/exec-script") == 0);
    check(47, expect_for("script-interp", &e) && e.type == 2);
    check(48, aux_get(auxv, AT_ENTRY, &v) && v == e.entry);
    check(49, aux_get(auxv, AT_PHDR, &v) && v == e.phdr);
    check(50, aux_get(auxv, AT_PHNUM, &v) && v == e.phnum);
    check(51, aux_get(auxv, AT_BASE, &v) && v == 0);

    char pass[12];
    char *next_argv[] = {"exec-dyn", stage_pass(pass), NULL};
    char *next_envp[] = {"STAGE=interp", NULL};
    execve("/bin/exec-dyn", next_argv, next_envp);
    _exit(52);
}
