/* A small umount for the board's shell: "umount DIR..." detaches the file
 * system mounted on each DIR. */
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "umount");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "DIR...", 2);
    if (optind >= argc)
        tool_usage("DIR...", 2);
    int status = 0;
    for (int i = optind; i < argc; i++)
        if (umount(argv[i]) != 0) {
            tool_error(argv[i]);
            status = 1;
        }
    return status;
}
