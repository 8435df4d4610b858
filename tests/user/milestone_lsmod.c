/* A small lsmod for the board's shell: the loaded modules listed in
 * /proc/modules ("name size references users state address" a line), as
 * columns of name, size, reference count and the modules using each. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "lsmod");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "", 2);
    if (optind < argc)
        tool_usage("", 2);
    FILE *f = fopen("/proc/modules", "r");
    if (!f) {
        tool_error("/proc/modules");
        return 1;
    }
    printf("%-19s %8s  %s\n", "Module", "Size", "Used by");
    char line[1024];
    int status = 0;
    while (fgets(line, sizeof(line), f)) {
        char name[64], size[32], refs[32], users[900];
        int n = sscanf(line, "%63s %31s %31s %899s", name, size, refs, users);
        if (n < 3) {
            tool_message("/proc/modules: a line without name, size and references");
            status = 1;
            continue;
        }
        if (n < 4 || strcmp(users, "-") == 0)
            users[0] = '\0';
        size_t ulen = strlen(users);
        if (ulen && users[ulen - 1] == ',')
            users[ulen - 1] = '\0';
        printf("%-19s %8s  %s%s%s\n", name, size, refs, users[0] ? " " : "", users);
    }
    if (ferror(f)) {
        tool_error("/proc/modules");
        status = 1;
    }
    fclose(f);
    return tool_finish(status);
}
