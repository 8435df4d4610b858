/*
 * The program the "exec_bench" boot figures execute: it ends at once with
 * status 0, without a console, so what is measured is the exec and the
 * program's own start and exit.
 */
#include <unistd.h>

int main(void)
{
    _exit(0);
}
