/*
 * The first stage of the exec chain, run as /init: checks its own argument
 * and environment vectors and its auxiliary vector against the values the
 * build read from its ELF headers, then executes the position-independent
 * stage. A failed exec ends the boot at once with that check's number.
 */
#include <errno.h>

#include "exec_stage.h"

/* Executions that must fail while this program's image stays in place. */
static const struct {
    int check;
    const char *path;
    int bad_argv;
    int error;
} refused[] = {
    {100, "/exec-expect", 0, EACCES},              /* not executable */
    {101, "/bin/exec-no-interpreter", 0, ENOEXEC}, /* "#!" and a newline */
    {102, "/bin/exec-missing", 0, ENOENT},         /* its interpreter does not exist */
    {103, "/bin/exec-loop", 0, ELOOP},             /* names itself as its interpreter */
    {104, "/bin/exec-none", 0, ENOENT},
    {105, "/bin/exec-last", 1, EFAULT},            /* argv cannot be read */
};

/* The longest argument string there may be, 0x20000 bytes with its NUL. */
static char longest[0x20000];
static char too_long[0x20001];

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

    char *args[] = {"x", NULL};
    char *env[] = {NULL};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        errno = 0;
        int r = execve(refused[i].path, refused[i].bad_argv ? (char **)4 : args, env);
        check(refused[i].check, r == -1 && errno == refused[i].error);
    }
    memset(too_long, 'a', sizeof too_long - 1);
    char *big[] = {"exec-last", too_long, NULL};
    errno = 0;
    check(106, execve("/bin/exec-last", big, env) == -1 && errno == E2BIG);
    /* A program open for writing cannot be executed. */
    int fd = open("/bin/exec-last", O_WRONLY);
    errno = 0;
    check(107, fd >= 0 && execve("/bin/exec-last", args, env) == -1 && errno == ETXTBSY);
    if (fd >= 0)
        close(fd);

    char pass[12];
    memset(longest, 'b', sizeof longest - 1);
    char *next_argv[] = {"exec-pie", stage_pass(pass), "second argument", longest, NULL};
    char *next_envp[] = {"STAGE=pie", "HOME=/", NULL};
    execve("/bin/exec-pie", next_argv, next_envp);
    _exit(15);
}
