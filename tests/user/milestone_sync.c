/* A small sync for the board's shell: writes every file system's changes
 * to its storage. */
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "sync");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "", 2);
    if (optind < argc)
        tool_usage("", 2);
    sync();
    return 0;
}
