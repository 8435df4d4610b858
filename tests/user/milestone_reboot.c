/* Restarts the board after writing back the file systems. It takes no
 * option or operand: anything given gets the usage line, and the board
 * keeps running. */
#include <stdio.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "reboot");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "", 2);
    if (optind < argc)
        tool_usage("", 2);
    sync();
    reboot(RB_AUTOBOOT);
    perror("reboot");
    return 1;
}
