/*
 * The TAP test library on its own, run under user-mode emulation:
 *
 *   tap_library_test          every helper on a passing case
 *   tap_library_test fail     every helper on a failing case
 *   tap_library_test hang     a program that never ends, stopped by its time-out
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "tap.h"

static int exit_with(void *code) { return *(int *)code; }

static int kill_self(void *arg)
{
    (void)arg;
    raise(SIGKILL);
    return 0;
}

static int passing(void)
{
    tap_plan(8);
    tap_timeout(60);
    tap_ok(1 + 1 == 2, "a plain check with %s", "a formatted name");
    TAP_SYSCALL_OK(getpid());
    TAP_SYSCALL_FAILS(close(-1), EBADF);
    TAP_SYSCALL_FAILS(open("/nonexistent/file", O_RDONLY), ENOENT);
    int seven = 7;
    tap_child("a child that exits with 7", exit_with, &seven, TAP_CHILD_EXITS, 7);
    tap_child("a child killed by SIGKILL", kill_self, NULL, TAP_CHILD_KILLED, SIGKILL);
    tap_skip("nothing to skip for", "a skipped check");
    tap_diag("a diagnostic line\nwith a line break inside");
    tap_ok(1, "a name with\na line break");
    return tap_done();
}

static int failing(void)
{
    tap_plan(6);
    tap_ok(0, "a failing plain check");
    TAP_SYSCALL_OK(close(-1));
    TAP_SYSCALL_FAILS(getpid(), ENOENT);
    TAP_SYSCALL_FAILS(close(-1), ENOENT);
    int three = 3;
    tap_child("a child that exits with 3, not 0", exit_with, &three, TAP_CHILD_EXITS, 0);
    /* One planned check never runs. */
    return tap_done();
}

static _Noreturn void hanging(void)
{
    tap_plan(2);
    tap_ok(1, "before the hang");
    tap_timeout(1);
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "fail") == 0)
        return failing();
    if (argc > 1 && strcmp(argv[1], "hang") == 0)
        hanging();
    return passing();
}
